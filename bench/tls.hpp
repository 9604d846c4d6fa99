// HTTPS for the benchmarks: a certificate authority made at start, a server
// certificate for 127.0.0.1 signed by it, and a private mount namespace in
// which this process and every process it starts (the agent, curl) trust
// that authority beside the system's own roots: a copy of /etc/ssl/certs
// with the authority added is mounted over it. Outside the namespace nothing
// changes; the copy goes with the object.
//
// Failure behaviour: make() gives the reason when it cannot (not Linux, not
// root, mounts refused, OpenSSL failing), for bench/run to print instead of
// the HTTPS figures. Call make() before the process starts a thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace veltra::bench {

class BenchTls {
 public:
  /// The authority and the server certificate, trusted from now on, or why not.
  static std::variant<std::shared_ptr<const BenchTls>, std::string> make();
  ~BenchTls();
  BenchTls(const BenchTls&) = delete;
  BenchTls& operator=(const BenchTls&) = delete;

  /// The server's certificate and key, owned by this object.
  X509* server_cert() const { return server_cert_; }
  EVP_PKEY* server_key() const { return server_key_; }

 private:
  BenchTls() = default;

  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  std::filesystem::path folder_;  // the trusted roots, removed with this object
};

}  // namespace veltra::bench
