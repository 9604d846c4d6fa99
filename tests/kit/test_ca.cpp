#include "kit/test_ca.hpp"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include "kit/child.hpp"
#include "kit/private_mounts.hpp"

namespace veltra::test {
namespace {

namespace fs = std::filesystem;

// These deleters let unique_ptr free OpenSSL objects when check() throws halfway through.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct BnFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL cannot ") + what);
}

// `value` is in OpenSSL's configuration syntax, such as "critical,CA:TRUE". X509_add_ext stores a
// copy, so the extension made here is still freed on return; -1 appends it after the others.
void add_extension(X509* cert, X509V3_CTX& context, int nid, const std::string& value) {
  const std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  check(extension && X509_add_ext(cert, extension.get(), -1) == 1, "add a certificate extension");
}

std::string base_name(const std::string& path) {
  return fs::path(path).filename().string();
}

/// The first file name in `folder` under which OpenSSL looks for `cert`
/// that no other file has taken.
std::string free_hashed_name(X509* cert, const std::string& folder) {
  // OpenSSL tries suffixes from 0 and stops at the first missing file, so the names must leave no
  // gap: with .0 and .1 taken, the result ends in .2.
  for (int suffix = 0;; ++suffix) {
    char name[24];
    std::snprintf(name, sizeof name, "%08lx.%d", X509_subject_name_hash(cert), suffix);
    std::error_code ignored;
    // symlink_status does not follow links, so a dangling link also counts as taken.
    if (!fs::exists(fs::symlink_status(folder + "/" + name, ignored))) return name;
  }
}

/// Copies the entries of `from` into `to`, links as links.
void copy_entries(const std::string& from, const std::string& to) {
  // If the folder cannot be opened, the iterator starts at its end: the loop is skipped and the
  // check after it reports the error.
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
    fs::copy(entry.path(), fs::path(to) / entry.path().filename(), fs::copy_options::copy_symlinks,
             error);
    if (error) throw std::runtime_error("cannot copy " + entry.path().string());
  }
  if (error) throw std::runtime_error("cannot read " + from + ": " + error.message());
}

std::string read_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

/// `path` without a final "/", so that it compares equal to a parent_path().
fs::path folder_path(const std::string& path) {
  // Normalizing keeps a final slash: "/etc/ssl/certs/" has an empty file name, so its parent,
  // "/etc/ssl/certs", is returned.
  fs::path folder = fs::path(path).lexically_normal();
  return folder.has_filename() ? folder : folder.parent_path();
}

void write_text(const std::string& path, const std::string& text) {
  std::error_code ignored;
  fs::remove(path, ignored);  // a copied link would write through to the system's file
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  // Flushing here brings out a write error that the stream's destructor would swallow.
  if (!(file << text && file.flush())) throw std::runtime_error("cannot write " + path);
}

/// Runs `program` with `args` and no environment, and waits for it. True
/// when it exits with status 0; otherwise `reason` gets what it wrote to its
/// standard error, without the final line feed.
bool run_quietly(const std::string& program, const std::vector<std::string>& args,
                 std::string& reason) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::optional<Ran> ran = run_to_end(argv, {});
  if (!ran) {
    reason = program + ": cannot start it";
    return false;
  }
  reason = ran->err;
  while (!reason.empty() && reason.back() == '\n') reason.pop_back();
  return ran->code == 0;
}

/// Where the running libcurl looks for CA certificates when a program names
/// none. One older than 7.84.0 cannot tell: for it, the paths that Debian's
/// libcurl is built with, as scripts/test-libcurl builds the older ones too.
CaPaths libcurl_ca_paths() {
  constexpr unsigned int kFirstToTell = 0x075400;  // 7.84.0
  if (curl_version_info(CURLVERSION_NOW)->version_num < kFirstToTell) {
    return {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"};
  }
  CaPaths paths;
#if LIBCURL_VERSION_NUM >= 0x075400
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> probe(curl_easy_init(),
                                                                  &curl_easy_cleanup);
  char* text = nullptr;
  if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &text) == CURLE_OK && text) {
    paths.bundle = text;
  }
  text = nullptr;
  if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &text) == CURLE_OK && text) {
    paths.directory = text;
  }
#endif
  return paths;
}

// The bundle keeps the system's file name, so that a bundle inside the CA
// folder is found again once the folder is replaced.
std::string bundle_name(const CaPaths& system) {
  return system.bundle.empty() ? "ca-certificates.crt" : base_name(system.bundle);
}

}  // namespace

void Identity::KeyFree::operator()(EVP_PKEY* key) const {
  EVP_PKEY_free(key);
}
void Identity::CertFree::operator()(X509* cert) const {
  X509_free(cert);
}

// The caller owns the key.
EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "make a P-256 key");
  return key;
}

// A null `issuer` makes the certificate name itself as issuer; `issuer_key` must then be `key` for
// the signature to verify. The caller owns the result, and both keys stay the caller's.
X509* new_certificate(const CertFields& fields, EVP_PKEY* key, const X509_NAME* issuer,
                      EVP_PKEY* issuer_key, bool is_ca) {
  std::unique_ptr<X509, Identity::CertFree> cert(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  check(cert != nullptr && X509_set_version(cert.get(), 2) == 1, "make a certificate");
  const std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  check(serial && BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "set a serial number");
  // The offsets are seconds from now; a negative one lies in the past.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.not_before.count()) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.not_after.count()) != nullptr,
        "set the validity");
  // This points into the certificate, so adding the CN changes it in place. The issuer name is
  // copied, so for a self-signed certificate the CN has to be added first, as the order of the &&
  // chain ensures.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(
      X509_set_pubkey(cert.get(), key) == 1 &&
          X509_NAME_add_entry_by_txt(
              subject, "CN", MBSTRING_UTF8,
              reinterpret_cast<const unsigned char*>(fields.common_name.c_str()), -1, -1, 0) == 1 &&
          X509_set_issuer_name(cert.get(), issuer != nullptr ? issuer : subject) == 1,
      "set the names");

  // The context has no configuration database, so extension values must be complete in themselves.
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, nullptr, cert.get(), nullptr, nullptr, 0);
  if (is_ca) {
    add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), context, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), context, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), context, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), context, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), context, NID_subject_alt_name, fields.alt_names);
  }
  // Signing comes last because the signature covers all the fields above. X509_sign returns the
  // signature's length, hence the comparison with 0.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign a certificate");
  return cert.release();
}

Identity new_identity(const CertFields& fields, const Identity* issuer, bool is_ca) {
  std::unique_ptr<EVP_PKEY, Identity::KeyFree> key(new_key());
  X509* cert = issuer == nullptr
                   ? new_certificate(fields, key.get(), nullptr, key.get(), is_ca)
                   : new_certificate(fields, key.get(), X509_get_subject_name(issuer->cert()),
                                     issuer->key(), is_ca);
  // The key is released only now, so a throw while making the certificate still frees it.
  return Identity(key.release(), cert);
}

// Self-signed, valid from an hour ago until 24 hours from now. The alternative names are empty
// because the CA branch does not read them.
TestCa::TestCa()
    : identity_(new_identity({"Veltra Test CA", "", std::chrono::hours(-1), std::chrono::hours(24)},
                             nullptr, true)) {}

Identity TestCa::issue(const CertFields& fields) const {
  return new_identity(fields, &identity_, false);
}

std::string TestCa::pem() const {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(bio && PEM_write_bio_X509(bio.get(), identity_.cert()) == 1, "write PEM");
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// The system's entries are copied first: the bundle then replaces its copied namesake, and the
// hashed name avoids those the system's certificates hold. Without `system_roots`, nothing of the
// system's is carried over. The bundle is written even when `in_bundle` is false, so there is a
// file to mount.
TrustedCa::TrustedCa(const TestCa& ca, std::string folder, std::string launcher,
                     Placement placement)
    : folder_(std::move(folder)), launcher_(std::move(launcher)), system_(libcurl_ca_paths()) {
  std::string bundle_text;
  if (placement.system_roots) {
    if (!system_.directory.empty()) copy_entries(system_.directory, folder_);
    if (!system_.bundle.empty()) bundle_text = read_text(system_.bundle);
  }
  const std::string pem = ca.pem();
  if (placement.in_bundle) bundle_text += pem;
  write_text(bundle(), bundle_text);
  if (placement.in_directory) write_text(folder_ + "/" + free_hashed_name(ca.cert(), folder_), pem);
}

std::string TrustedCa::bundle() const {
  return folder_ + "/" + bundle_name(system_);
}

std::vector<std::pair<std::string, std::string>> TrustedCa::binds() const {
  std::vector<std::pair<std::string, std::string>> binds;
  if (!system_.directory.empty()) binds.emplace_back(folder_, system_.directory);
  // A bundle directly inside the CA folder arrives with the folder's mount:
  // "/etc/ssl/certs/ca-certificates.crt" with "/etc/ssl/certs" gives one pair. A bundle elsewhere
  // needs a second pair.
  const bool bundle_in_folder =
      !system_.directory.empty() &&
      fs::path(system_.bundle).parent_path() == folder_path(system_.directory);
  if (!system_.bundle.empty() && !bundle_in_folder) binds.emplace_back(bundle(), system_.bundle);
  return binds;
}

// Builds the launcher's command line without its own name: source and target pairs, "--", the
// program, then its arguments.
std::vector<std::string> TrustedCa::arguments(const std::string& program,
                                              const std::vector<std::string>& args) const {
  std::vector<std::string> arguments;
  for (const auto& [source, target] : binds()) {
    arguments.push_back(source);
    arguments.push_back(target);
  }
  arguments.push_back("--");
  arguments.push_back(program);
  arguments.insert(arguments.end(), args.begin(), args.end());
  return arguments;
}

// Cheap checks go first; only when they pass does a trial run of the launcher show whether the
// privileges suffice. The trial's mounts end with that process.
std::optional<std::string> TrustedCa::unavailable() const {
  if (const std::optional<std::string> why = cannot_stand_in()) return why;
  if (const std::optional<std::string> why = private_mounts_unavailable()) return why;
  std::vector<std::string> check = arguments("");
  // The list ends in "--" and the empty program name; dropping the name leaves "--" last, on which
  // the launcher exits 0 after mounting.
  check.pop_back();  // no program: the launcher only makes the mounts
  std::string reason;
  if (run_quietly(launcher_, check, reason)) return std::nullopt;
  return "cannot make a private mount namespace here (" + reason +
         "): trusting the test CA needs root or CAP_SYS_ADMIN";
}

std::optional<std::string> TrustedCa::enter() const {
  // With both paths empty there would be nothing to mount, and entering would succeed without
  // making the CA trusted.
  if (const std::optional<std::string> why = cannot_stand_in()) return why;
  return enter_private_mounts(binds());
}

std::optional<std::string> TrustedCa::cannot_stand_in() const {
  if (system_.bundle.empty() && system_.directory.empty()) {
    return "libcurl names no built-in CA bundle or folder to stand in for";
  }
  return std::nullopt;
}

}  // namespace veltra::test
