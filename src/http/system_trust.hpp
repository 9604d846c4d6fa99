// Which certificate authorities the HTTP client's TLS connections trust:
// exactly those the system's libcurl trusts when a program names none, at a
// small cost per new connection. The choice per system is made at compile
// time, by the source file CMake builds.
//
// Linux: libcurl's defaults are its built-in CA bundle file and its CA
// directory (Debian's /etc/ssl/certs/ca-certificates.crt and
// /etc/ssl/certs), and a root in either one counts, also one appended to the
// bundle alone. Loading the bundle costs some 40 ms of CPU for 150 roots,
// which libcurl would spend again on every new connection. Instead one
// certificate store is built the first time a TLS connection needs it, and
// every connection from then on takes its roots from there: the store looks
// a root up in the directory by the hash of its name when a server's chain
// first names it, and keeps in memory only the certificates of the bundle
// that the directory does not itself hold (found byte for byte in the file
// that OpenSSL's lookup reads for its name) — none where the two are kept
// together, as on Debian. Building it reads the bundle and one small file per
// certificate of it, once (under 10 ms of CPU); each new connection then
// borrows the few roots it needs, already read. Where the store cannot be
// built (a bundle that cannot be read, a TLS library other than OpenSSL, a
// libcurl older than 7.84.0 that does not name its defaults), libcurl's own
// loading is left in place, with its cost and its failures.
//
// macOS: no CA option is set at all. The system libcurl (LibreSSL by
// default, Secure Transport as its second backend) checks /etc/ssl/cert.pem
// and then the keychain's trust, which holds the roots an organisation
// deploys by MDM.
//
// Thread safety: one object serves every handle of a client; apply() and
// the connections it sets up may run on any thread at once.
#pragma once

#include <curl/curl.h>

#include <memory>

namespace veltra {

class SystemTrust {
 public:
  /// Asks libcurl where its defaults are; reads no certificate yet.
  SystemTrust();
  ~SystemTrust();
  SystemTrust(const SystemTrust&) = delete;
  SystemTrust& operator=(const SystemTrust&) = delete;

  /// Sets on `curl`, a handle that has just been reset, what makes its TLS
  /// connections trust the system's roots as above. The handle must not
  /// outlive this object. Returns what curl_easy_setopt() returned.
  CURLcode apply(CURL* curl) const;

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

}  // namespace veltra
