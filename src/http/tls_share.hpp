// The TLS state that every curl easy handle of one HTTP client shares: the
// cache of TLS sessions, so that a new connection to a server seen before
// resumes its session instead of a full handshake. The roots its
// connections trust are libcurl's defaults: on macOS /etc/ssl/cert.pem and
// then the keychain, on Linux the CA bundle and directory libcurl was built
// with. Without a share handle, which only lack of memory causes, each
// handle keeps its own sessions.
//
// Thread safety: apply() and the handles it was applied to may run on any
// thread at once; libcurl takes the share's locks while it uses the cache.
// The object must outlive every handle it was applied to.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

namespace veltra {

class TlsShare {
 public:
  TlsShare();
  TlsShare(const TlsShare&) = delete;
  TlsShare& operator=(const TlsShare&) = delete;

  /// Sets the shared session cache on `curl`, a handle that has just been
  /// reset. Returns what curl_easy_setopt()
  /// returned.
  CURLcode apply(CURL* curl) const;

 private:
  struct ShareCleanup {
    void operator()(CURLSH* share) const { curl_share_cleanup(share); }
  };

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
  static void unlock(CURL*, curl_lock_data data, void* user);
  static std::size_t index(curl_lock_data data);

  std::array<std::mutex, 2> mutexes_;  // one per kind of shared data: see index()
  const std::unique_ptr<CURLSH, ShareCleanup> share_;
};

}  // namespace veltra
