#include "tls.hpp"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace veltra::bench {
namespace {

namespace fs = std::filesystem;

// Where Debian's libcurl and OpenSSL look for trusted roots: the folder of
// certificates named by subject hash, and the bundle file inside it.
constexpr const char* kCertificates = "/etc/ssl/certs";
constexpr const char* kBundle = "ca-certificates.crt";

/// A certificate for `key`, valid from an hour ago for a day, signed by
/// `issuer_key` as `issuer` (null: itself).
X509* certificate(EVP_PKEY* key, const char* name, X509* issuer, EVP_PKEY* issuer_key) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), issuer == nullptr ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* subject = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer == nullptr ? subject : X509_get_subject_name(issuer));
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer == nullptr ? cert : issuer, cert, nullptr, nullptr, 0);
  const char* constraints = issuer == nullptr ? "critical,CA:TRUE" : "CA:FALSE";
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, constraints},
                                   std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
    if (issuer == nullptr && nid == NID_subject_alt_name) continue;
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

std::string pem_of(X509* cert) {
  BIO* memory = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(memory, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(memory, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(memory);
  return text;
}

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

/// A copy of the system's root folder with `ca` added under its hash name
/// and at the end of the bundle, made in `folder` and mounted over the
/// system's in a mount namespace of this process's own.
std::string trust(X509* ca, fs::path& folder) {
  if (::unshare(CLONE_NEWNS) != 0) return system_error("cannot make a mount namespace");
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return system_error("cannot make the mounts private");
  }
  char pattern[] = "/tmp/veltra-bench-certs-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return system_error("cannot make a folder");
  folder = pattern;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(kCertificates, error)) {
    fs::copy(entry.path(), folder / entry.path().filename(), fs::copy_options::copy_symlinks,
             error);
    if (error) return "cannot copy " + entry.path().string() + ": " + error.message();
  }
  if (error) return std::string("cannot read ") + kCertificates + ": " + error.message();
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(ca));
  const std::string pem = pem_of(ca);
  std::ifstream system_bundle(folder / kBundle, std::ios::binary);
  const std::string bundle(std::istreambuf_iterator<char>(system_bundle), {});
  fs::remove(folder / kBundle, error);
  std::ofstream(folder / kBundle, std::ios::binary) << bundle << pem;
  std::ofstream(folder / hash, std::ios::binary) << pem;
  if (::mount(pattern, kCertificates, nullptr, MS_BIND, nullptr) != 0) {
    return system_error(std::string("cannot mount over ") + kCertificates);
  }
  return {};
}

}  // namespace

std::variant<std::shared_ptr<const BenchTls>, std::string> BenchTls::make() {
  std::shared_ptr<BenchTls> tls(new BenchTls);
  tls->ca_key_ = EVP_EC_gen("P-256");
  tls->server_key_ = EVP_EC_gen("P-256");
  if (tls->ca_key_ == nullptr || tls->server_key_ == nullptr) return "cannot make keys";
  tls->ca_cert_ = certificate(tls->ca_key_, "veltra bench CA", nullptr, tls->ca_key_);
  tls->server_cert_ = certificate(tls->server_key_, "127.0.0.1", tls->ca_cert_, tls->ca_key_);
  if (std::string failure = trust(tls->ca_cert_, tls->folder_); !failure.empty()) return failure;
  return std::shared_ptr<const BenchTls>(std::move(tls));
}

BenchTls::~BenchTls() {
  std::error_code error;
  if (!folder_.empty()) fs::remove_all(folder_, error);
  X509_free(server_cert_);
  EVP_PKEY_free(server_key_);
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
}

}  // namespace veltra::bench
