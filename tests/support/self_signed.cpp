#include "support/self_signed.hpp"

#include <openssl/x509v3.h>

namespace veltra::test {

SelfSigned::SelfSigned() : key(EVP_EC_gen("P-256")), cert(X509_new()) {
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // The name matches, so only the missing trust can make a client refuse.
  X509_EXTENSION* names =
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, names, -1);
  X509_EXTENSION_free(names);
  X509_sign(cert, key, EVP_sha256());
}

SelfSigned::~SelfSigned() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace veltra::test
