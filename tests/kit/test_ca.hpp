// Test kit (see temp_dir.hpp): a certificate authority made at run time, for
// TLS tests and benchmarks, and a way to run programs that trust it while
// the rest of the machine does not.
//
// TestCa holds a fresh P-256 key and a self-signed CA certificate; issue()
// signs server certificates with it: one for 127.0.0.1, one for another
// name, an expired one. Nothing is written to disk and nothing is committed:
// every run makes its own.
//
// A program that names no CA file of its own, as the agent, has libcurl
// verify servers against its built-in CA bundle file and CA directory (on
// Debian /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs; a libcurl
// older than 7.84.0 cannot name them, and Debian's are taken). TrustedCa
// writes a stand-in for that directory, holding the test CA where a
// Placement says (in the bundle, in the directory under its hash name, both
// or neither) and, if asked, the system's own roots too. In a mount
// namespace of its own (private_mounts.hpp) the stand-in lies where libcurl
// looks: for one program through the veltra-private-mounts launcher
// (arguments()), or for the calling process and all it starts (enter()).
// Everybody else sees the system's store unchanged, and the namespace ends
// with its processes. Making the namespace needs Linux and root or
// CAP_SYS_ADMIN: unavailable() says why it cannot be done here, for a test
// to skip with.
//
// Failures throw std::runtime_error. Each object is meant for one thread.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltra::test {

/// Where a libcurl looks for trusted CA certificates when a program names
/// none: its bundle file and CA directory, each "" when it has none.
struct CaPaths {
  std::string bundle;
  std::string directory;
};

/// What a certificate says about the server holding it.
struct CertFields {
  std::string common_name = "127.0.0.1";
  std::string alt_names = "IP:127.0.0.1";     // subjectAltName, as in OpenSSL's config files
  std::chrono::seconds not_before{-3600};     // from now
  std::chrono::seconds not_after{24 * 3600};  // from now

  /// Valid now, for 127.0.0.1: what a client connecting to 127.0.0.1 accepts.
  static CertFields loopback() { return {}; }
  /// Valid now, but for 127.0.0.2 only.
  static CertFields wrong_name() { return {"127.0.0.2", "IP:127.0.0.2"}; }
  /// For 127.0.0.1, but its time ran out yesterday.
  static CertFields expired() {
    return {"127.0.0.1", "IP:127.0.0.1", std::chrono::hours(-72), std::chrono::hours(-24)};
  }
};

/// A private key and a certificate for it, owned.
class Identity {
 public:
  struct KeyFree {
    void operator()(EVP_PKEY* key) const;
  };
  struct CertFree {
    void operator()(X509* cert) const;
  };

  /// Takes ownership of both.
  Identity(EVP_PKEY* key, X509* cert) : key_(key), cert_(cert) {}

  EVP_PKEY* key() const { return key_.get(); }
  X509* cert() const { return cert_.get(); }

 private:
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
};

/// A fresh P-256 key. Throws when OpenSSL cannot make one.
EVP_PKEY* new_key();

/// A version 3 certificate for `key` as `fields` describes it, with a random
/// serial number, signed with SHA-256 by `issuer_key` in the name of
/// `issuer` (null: the certificate's own subject, so self-signed). `is_ca`
/// makes it a CA certificate, otherwise a TLS server certificate. Throws when
/// OpenSSL fails.
X509* new_certificate(const CertFields& fields, EVP_PKEY* key, const X509_NAME* issuer,
                      EVP_PKEY* issuer_key, bool is_ca);

/// A new key and its certificate, signed by `issuer` (null: self-signed).
Identity new_identity(const CertFields& fields, const Identity* issuer, bool is_ca);

class TestCa {
 public:
  /// A new CA key and its self-signed certificate, valid from an hour ago for a day.
  TestCa();

  /// A new key and a server certificate for it, signed by this CA.
  Identity issue(const CertFields& fields) const;
  X509* cert() const { return identity_.cert(); }
  /// The CA certificate in PEM form.
  std::string pem() const;

 private:
  Identity identity_;
};

/// Where a TrustedCa puts the test CA.
struct Placement {
  bool in_bundle = true;      // appended to the bundle file
  bool in_directory = true;   // in the directory, under the name OpenSSL looks up
  bool system_roots = false;  // the system's bundle and directory entries kept beside it
};

class TrustedCa {
 public:
  /// Writes the trust files for `ca` into `folder`, an empty folder that
  /// must outlive the object. `launcher` is the path of the private-mounts
  /// program (private_mounts_path() in tests; "" where only enter() is
  /// used). Throws std::runtime_error when the files cannot be written.
  TrustedCa(const TestCa& ca, std::string folder, std::string launcher, Placement placement = {});

  /// Why programs cannot be run trusting the CA here (not Linux, no curl CA
  /// paths, the namespace or a mount refused, with the system's reason), or
  /// nothing when they can. Runs the launcher once.
  std::optional<std::string> unavailable() const;

  /// The program to start: the launcher.
  const std::string& launcher() const { return launcher_; }
  /// Its arguments, which make it run `program` with `args` trusting as
  /// placed; `program` must be a path (the launcher searches no PATH).
  std::vector<std::string> arguments(const std::string& program,
                                     const std::vector<std::string>& args = {}) const;
  /// Makes this process and every process it starts from now on trust as
  /// placed. Call it before the process starts a second thread. Nothing
  /// when done, else why not.
  std::optional<std::string> enter() const;
  /// The bundle file of the trust folder, for a client in the test itself.
  std::string bundle() const;

 private:
  /// Why libcurl's defaults leave nothing to stand in for, if so.
  std::optional<std::string> cannot_stand_in() const;
  /// Each stand-in and the system path it goes over.
  std::vector<std::pair<std::string, std::string>> binds() const;

  std::string folder_;
  std::string launcher_;
  CaPaths system_;
};

}  // namespace veltra::test
