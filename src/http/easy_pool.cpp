#include "http/easy_pool.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

// Like http_client.cpp, uses nothing of libcurl newer than 7.77.0.

namespace veltra {

Easy::Easy() : curl_(curl_easy_init()) {}

CURLcode Easy::start_exchange(SendOnce& send_once) {
  send_once_ = &send_once;
  CURLcode code = curl_easy_setopt(curl(), CURLOPT_SOCKOPTFUNCTION, on_new_socket);
  if (code == CURLE_OK) code = curl_easy_setopt(curl(), CURLOPT_SOCKOPTDATA, this);
  if (code == CURLE_OK)
    code = curl_easy_setopt(curl(), CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  if (code == CURLE_OK) code = curl_easy_setopt(curl(), CURLOPT_CLOSESOCKETDATA, this);
  return code;
}

bool Easy::has_spoilt_connection() const {
  std::vector<pollfd> polled;
  for (const curl_socket_t socket : sockets_) polled.push_back({socket, POLLIN, 0});
  return ::poll(polled.data(), polled.size(), 0) != 0;
}

// Called for every new connection, before it connects. curl opens one to
// send the request again when a kept-alive connection closed after the
// request went out on it; once the client has seen a byte of it written,
// that connection is refused and the request fails. No other connection has
// it either: a handle holds one connection per server, and curl closes the
// one that failed before it connects again.
int Easy::on_new_socket(void* user, curl_socket_t socket, curlsocktype) noexcept {
  auto& easy = *static_cast<Easy*>(user);
  SendOnce& send_once = *easy.send_once_;
  if (send_once.request_sent) {
    send_once.resend_refused = true;
    return CURL_SOCKOPT_ERROR;
  }
  easy.sockets_.push_back(socket);
  return CURL_SOCKOPT_OK;
}

// Called for every socket that curl closes, also after the exchange that
// opened it is over and when the handle is cleaned up.
int Easy::on_close_socket(void* user, curl_socket_t socket) noexcept {
  std::vector<curl_socket_t>& sockets = static_cast<Easy*>(user)->sockets_;
  sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
  return ::close(socket);
}

std::unique_ptr<Easy> EasyPool::take() {
  std::unique_ptr<Easy> easy;
  {
    MutexLock lock(mutex_);
    if (!idle_.empty()) {
      easy = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (easy && !easy->has_spoilt_connection()) return easy;
  // The spoilt one goes first, so that the new one can reuse its memory.
  easy.reset();
  easy = std::make_unique<Easy>();
  if (easy->curl() == nullptr) throw std::bad_alloc();
  return easy;
}

void EasyPool::give_back(std::unique_ptr<Easy> easy) {
  if (easy->discarded()) return;
  {
    MutexLock lock(mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(std::move(easy));
      return;
    }
  }
  easy.reset();  // closing its connections may take a moment: not under the lock
}

}  // namespace veltra
