// The curl easy handles of one HTTP client, each with the connections it
// keeps open between requests. Idle handles wait in a small pool under a
// mutex; a request takes one (or a new one), uses it alone for all its hops
// and gives it back, so no lock is held while a request is in flight.
//
// Each handle knows the sockets of its connections, to tell before a
// request whether one of them has been spoilt while it was idle, and keeps
// the request of the exchange in progress from going out twice (SendOnce).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "base/mutex.hpp"

namespace veltra {

/// Whether the request of one exchange may still go out on a new
/// connection (see http_client.cpp): the client marks the first byte
/// written, and the handle refuses a new connection after it.
struct SendOnce {
  bool request_sent = false;    // some of the request has gone out on a connection
  bool resend_refused = false;  // curl wanted to send it again on a new connection
};

/// A curl easy handle, the buffer it writes its error messages into and the
/// sockets of its connections.
class Easy {
 public:
  Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  /// Null when curl could not make a handle.
  CURL* curl() const { return curl_.get(); }
  /// The buffer set with CURLOPT_ERRORBUFFER (it stays ours after a reset).
  char* error() { return error_; }

  /// Follows the handle's connections and guards `send_once` while the
  /// exchange runs; on a handle that has just been reset. Returns what
  /// curl_easy_setopt() returned.
  CURLcode start_exchange(SendOnce& send_once);
  /// Ends what start_exchange() began; before the handle is reset.
  void end_exchange() { send_once_ = nullptr; }

  /// Whether one of its idle connections has something to read: the end of
  /// the stream, a reset, a TLS close_notify or stray bytes. None can carry
  /// a request, but libcurl (7.88 among others) takes a connection whose
  /// server sent a close_notify before its FIN for alive, and would write
  /// the next request to it.
  bool has_spoilt_connection() const;

  /// Marks the handle to be closed when it is given back: its exchange
  /// failed in transit, which ends its connection, and curl may still hold
  /// all it read of the reply's head until the handle's next transfer.
  void discard() { discarded_ = true; }
  bool discarded() const { return discarded_; }

 private:
  struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };

  static int on_new_socket(void* user, curl_socket_t socket, curlsocktype) noexcept;
  static int on_close_socket(void* user, curl_socket_t socket) noexcept;

  SendOnce* send_once_ = nullptr;  // of the exchange in progress
  bool discarded_ = false;
  // Every socket the handle has open. Declared before the handle, so it is
  // still there while the handle closes its connections on the way out.
  std::vector<curl_socket_t> sockets_;
  std::unique_ptr<CURL, EasyCleanup> curl_;
  char error_[CURL_ERROR_SIZE] = {};
};

/// Idle handles kept for later requests. Safe from any thread.
class EasyPool {
 public:
  EasyPool() { idle_.reserve(kMaxIdle); }

  /// An idle handle whose connections can carry a request, or a new one;
  /// throws std::bad_alloc when curl cannot make one. A handle with a spoilt
  /// connection is closed instead.
  std::unique_ptr<Easy> take();
  /// Keeps `easy` for a later request, or closes it when it was discarded or
  /// enough wait already.
  void give_back(std::unique_ptr<Easy> easy);

 private:
  // Idle handles (each with its open connections) kept for later requests.
  static constexpr std::size_t kMaxIdle = 4;

  Mutex mutex_;
  std::vector<std::unique_ptr<Easy>> idle_ GUARDED_BY(mutex_);
};

}  // namespace veltra
