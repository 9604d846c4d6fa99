// HTTPS for the benchmarks: a certificate authority made at start (the test
// kit's, kit/test_ca.hpp), a server certificate for 127.0.0.1 signed by it,
// and a private mount namespace in which this process and every process it
// starts (the agent, curl) trust that authority beside the system's own
// roots, in the bundle and in the directory alike, so that they look roots
// up as on a real machine. Outside the namespace nothing changes; the
// stand-in files go with the object.
//
// Failure behaviour: make() gives the reason when it cannot (not Linux, not
// root, mounts refused, OpenSSL failing), for bench/run to print instead of
// the HTTPS figures. Call make() before the process starts a thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <variant>

#include "kit/temp_dir.hpp"
#include "kit/test_ca.hpp"

namespace veltra::bench {

class BenchTls {
 public:
  /// The authority and the server certificate, trusted from now on, or why not.
  static std::variant<std::shared_ptr<const BenchTls>, std::string> make();
  BenchTls(const BenchTls&) = delete;
  BenchTls& operator=(const BenchTls&) = delete;

  /// The server's certificate and key, owned by this object.
  X509* server_cert() const { return server_.cert(); }
  EVP_PKEY* server_key() const { return server_.key(); }

 private:
  BenchTls() : server_(ca_.issue(test::CertFields::loopback())) {}

  test::TempDir folder_;  // the trusted roots
  test::TestCa ca_;
  test::Identity server_;
};

}  // namespace veltra::bench
