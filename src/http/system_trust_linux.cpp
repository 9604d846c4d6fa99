#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/libcurl_compat.hpp"
#include "http/system_trust.hpp"

namespace veltra {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertsFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
struct OpenSslFree {
  void operator()(void* memory) const { OPENSSL_free(memory); }
};

using OwnedStore = std::unique_ptr<X509_STORE, StoreFree>;

/// Calls `visit` with the type name and the DER bytes of each PEM block of
/// the file `path`, in order, until it returns false. False when the file
/// cannot be opened or holds a malformed block; what lies between blocks is
/// skipped, as OpenSSL's own loading skips it.
bool for_each_pem_block(const std::string& path,
                        const std::function<bool(std::string_view, std::string_view)>& visit) {
  const std::unique_ptr<BIO, BioFree> file(BIO_new_file(path.c_str(), "r"));
  if (!file) return false;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    const bool read = PEM_read_bio(file.get(), &name, &header, &data, &length) == 1;
    const std::unique_ptr<char, OpenSslFree> owned_name(name);
    const std::unique_ptr<char, OpenSslFree> owned_header(header);
    const std::unique_ptr<unsigned char, OpenSslFree> owned_data(data);
    if (!read) {
      // Running out of blocks reads as "no start line".
      const bool at_end = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      return at_end;
    }
    const std::string_view der(reinterpret_cast<const char*>(data),
                               static_cast<std::size_t>(length));
    if (!visit(name, der)) return true;
  }
}

/// The subject name of the DER certificate `der`, found by stepping over the
/// fields before it, without decoding the rest (its public key above all, the
/// costly part); null when `der` does not read as a certificate.
std::unique_ptr<X509_NAME, NameFree> subject_of(std::string_view der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = at + der.size();
  long length = 0;
  int tag = 0;
  int kind = 0;
  // Reads the next header; steps into it or over it.
  const auto next = [&](bool into) {
    if (ASN1_get_object(&at, &length, &tag, &kind, end - at) & 0x80) return false;
    if (!into) at += length;
    return true;
  };
  // Certificate, TBSCertificate, then [0] version (optional) and serial number.
  if (!next(true) || !next(true) || !next(false)) return nullptr;
  if (kind == V_ASN1_CONTEXT_SPECIFIC && tag == 0 && !next(false)) return nullptr;
  // Signature algorithm, issuer, validity, then the subject.
  if (!next(false) || !next(false) || !next(false)) return nullptr;
  const unsigned char* subject = at;
  if (!next(false)) return nullptr;
  return std::unique_ptr<X509_NAME, NameFree>(d2i_X509_NAME(nullptr, &subject, at - subject));
}

/// Whether OpenSSL's lookup in `directory` finds the certificate `der`: one
/// of the files "<hash>.0", "<hash>.1", ... (up to the first missing one)
/// for the hash of its subject holds it byte for byte.
bool directory_holds(const std::string& directory, std::string_view der) {
  const auto subject = subject_of(der);
  int ok = 0;
  const unsigned long hash = subject ? X509_NAME_hash_ex(subject.get(), nullptr, nullptr, &ok) : 0;
  if (ok != 1) return false;
  for (int suffix = 0;; ++suffix) {
    char name[32];
    std::snprintf(name, sizeof name, "/%08lx.%d", hash, suffix);
    const std::string path = directory + name;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return false;
    bool found = false;
    for_each_pem_block(path, [&](std::string_view, std::string_view held) {
      found = held == der;
      return !found;
    });
    if (found) return true;
  }
}

/// Whether OpenSSL's loading of a CA file takes a block of type `name`:
/// certificates and revocation lists; it passes over the others.
bool is_loaded(std::string_view name) {
  return name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD ||
         name == PEM_STRING_X509_TRUSTED || name == PEM_STRING_X509_CRL;
}

/// Adds the bundle's block `der` of type `name`, one that is_loaded(), to
/// `store` as OpenSSL's loading of a CA file does. False when it does not
/// decode.
bool add_block(X509_STORE* store, std::string_view name, std::string_view der) {
  const auto* at = reinterpret_cast<const unsigned char*>(der.data());
  const auto length = static_cast<long>(der.size());
  if (name == PEM_STRING_X509_CRL) {
    X509_CRL* list = d2i_X509_CRL(nullptr, &at, length);
    const bool added = list != nullptr && X509_STORE_add_crl(store, list) == 1;
    X509_CRL_free(list);
    return added;
  }
  X509* cert = name == PEM_STRING_X509_TRUSTED ? d2i_X509_AUX(nullptr, &at, length)
                                               : d2i_X509(nullptr, &at, length);
  const bool added = cert != nullptr && X509_STORE_add_cert(store, cert) == 1;
  X509_free(cert);
  return added;
}

/// The store described in system_trust.hpp, or null when it cannot be built.
OwnedStore build_store(const CaPaths& paths) {
  OwnedStore store(X509_STORE_new());
  if (!store) return nullptr;
  if (!paths.directory.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (lookup == nullptr ||
        X509_LOOKUP_add_dir(lookup, paths.directory.c_str(), X509_FILETYPE_PEM) != 1) {
      return nullptr;
    }
  }
  if (paths.bundle.empty()) return store;
  std::size_t loaded = 0;
  bool added = true;
  const bool read =
      for_each_pem_block(paths.bundle, [&](std::string_view name, std::string_view der) {
        if (!is_loaded(name)) return true;
        ++loaded;
        const bool plain = name == PEM_STRING_X509 || name == PEM_STRING_X509_OLD;
        if (plain && !paths.directory.empty() && directory_holds(paths.directory, der)) {
          return true;
        }
        added = add_block(store.get(), name, der);
        return added;
      });
  // libcurl fails to load a bundle without a certificate, and so every connection.
  return read && added && loaded > 0 ? std::move(store) : nullptr;
}

/// A lookup for a connection's own store that takes the certificates of a
/// name from the shared store (its method data), reading them there first
/// if need be. The connection's store keeps what it took, as OpenSSL's own
/// lookups keep what they read.
int take_from_shared(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                     X509_OBJECT* found) {
  if (type != X509_LU_X509) return 0;
  auto* shared = static_cast<X509_STORE*>(X509_LOOKUP_get_method_data(lookup));
  const std::unique_ptr<X509_STORE_CTX, ContextFree> context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), shared, nullptr, nullptr) != 1) return 0;
  const std::unique_ptr<STACK_OF(X509), CertsFree> certs(
      X509_STORE_CTX_get1_certs(context.get(), name));
  if (!certs || sk_X509_num(certs.get()) == 0) return 0;
  X509_STORE* own = X509_LOOKUP_get_store(lookup);
  for (int i = 0; i < sk_X509_num(certs.get()); ++i) {
    if (X509_STORE_add_cert(own, sk_X509_value(certs.get(), i)) != 1) return 0;
  }
  // `found` borrows the store's reference, which its caller then takes:
  // X509_LOOKUP_meth_set_get_by_subject(3) asks to drop the one set1 adds.
  X509* first = sk_X509_value(certs.get(), 0);
  if (X509_OBJECT_set1_X509(found, first) != 1) return 0;
  X509_free(first);
  return 1;
}

X509_LOOKUP_METHOD* borrowing_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("veltra shared system roots");
    if (made != nullptr) X509_LOOKUP_meth_set_get_by_subject(made, take_from_shared);
    return made;
  }();
  return method;
}

}  // namespace

struct SystemTrust::Store {
  CaPaths paths;
  std::once_flag built;
  OwnedStore shared;  // after `built`: never changed, safe to read from any thread

  X509_STORE* get() {
    std::call_once(built, [this] { shared = build_store(paths); });
    return shared.get();
  }

  /// libcurl's loading of its defaults into `store`, with its failure.
  CURLcode load_defaults(X509_STORE* store) const {
    if (!paths.bundle.empty() && X509_STORE_load_file(store, paths.bundle.c_str()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    if (!paths.directory.empty() && X509_STORE_load_path(store, paths.directory.c_str()) != 1) {
      return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
  }

  // Runs for every new TLS connection, before its handshake. libcurl before
  // 8.3 prepares the context's store after this call and writes its flags
  // into whatever store the context then holds, so the shared store is never
  // handed over itself: each connection's own store borrows from it.
  static CURLcode on_new_context(CURL*, void* context, void* self) {
    auto& trust = *static_cast<Store*>(self);
    X509_STORE* own = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    X509_STORE* shared = trust.get();
    if (shared == nullptr) return trust.load_defaults(own);
    X509_LOOKUP* lookup = X509_STORE_add_lookup(own, borrowing_lookup());
    if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, shared) != 1) {
      return CURLE_OUT_OF_MEMORY;
    }
    return CURLE_OK;
  }
};

SystemTrust::SystemTrust() {
  const char* backend = curl_version_info(CURLVERSION_NOW)->ssl_version;
  CaPaths paths = built_in_ca_paths();
  const bool usable = backend != nullptr && std::strncmp(backend, "OpenSSL/", 8) == 0 &&
                      (!paths.bundle.empty() || !paths.directory.empty()) &&
                      borrowing_lookup() != nullptr;
  if (!usable) return;
  store_ = std::make_unique<Store>();
  store_->paths = std::move(paths);
}

SystemTrust::~SystemTrust() = default;

CURLcode SystemTrust::apply(CURL* curl) const {
  if (!store_) return CURLE_OK;
  CURLcode code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, Store::on_new_context);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, store_.get());
  // The callback now stands for libcurl's own loading.
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  if (code == CURLE_OK) code = curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  return code;
}

}  // namespace veltra
