// A throwaway TLS identity for test servers: a fresh P-256 key and a
// certificate for 127.0.0.1 (subject and IP address name) signed by that key
// itself, so that a client refuses it only for want of trust. Each object owns
// its key and certificate; use it from one thread. Throws std::runtime_error
// when OpenSSL cannot make them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace veltra::test {

struct SelfSigned {
  SelfSigned();
  ~SelfSigned();
  SelfSigned(const SelfSigned&) = delete;
  SelfSigned& operator=(const SelfSigned&) = delete;

  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

}  // namespace veltra::test
