#include "support/self_signed.hpp"

#include "kit/test_ca.hpp"

namespace veltra::test {

// The name matches, so only the missing trust can make a client refuse.
SelfSigned::SelfSigned()
    : key(new_key()), cert(new_certificate(CertFields::loopback(), key, nullptr, key, false)) {}

SelfSigned::~SelfSigned() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace veltra::test
