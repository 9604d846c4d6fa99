#include "http/tls_share.hpp"

namespace veltra {

TlsShare::TlsShare() : share_(curl_share_init()) {
  if (!share_) return;
  curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, lock);
  curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, unlock);
  curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, static_cast<void*>(this));
  curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CURLcode TlsShare::apply(CURL* curl) const {
  return share_ ? curl_easy_setopt(curl, CURLOPT_SHARE, share_.get()) : CURLE_OK;
}

// libcurl holds the lock of a kind of shared data while it uses it, from
// whichever thread runs a request.
void TlsShare::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<TlsShare*>(user)->mutexes_[index(data)].lock();
}

void TlsShare::unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<TlsShare*>(user)->mutexes_[index(data)].unlock();
}

// The session cache has a lock of its own; libcurl's bookkeeping of the
// share handle itself takes the other.
std::size_t TlsShare::index(curl_lock_data data) {
  return data == CURL_LOCK_DATA_SSL_SESSION ? 1 : 0;
}

}  // namespace veltra
