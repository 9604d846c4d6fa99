// A scripted TCP server on a free 127.0.0.1 port, for replies that no real
// HTTP server sends: malformed status lines and headers, bodies that stall
// or stop, connections that are reset or closed at awkward moments. It
// speaks plain HTTP, or HTTPS when it is given a certificate and its key.
//
// It accepts connections one after another on a background thread. On each
// it reads the request head (up to the blank line) and as many body bytes as
// its Content-Length says, records them, then plays the script: it sends
// bytes, pauses, holds until the test releases it, reads (and records) the
// next request on the same connection, or resets the connection, in order,
// and closes the connection at the end (with a FIN, and over TLS without a
// close_notify unless the script sent one). A script whose replies are
// followed by that close must say "Connection: close" in its last reply, as
// an HTTP/1.1 server does before it closes: a client may send its next
// request on the connection before the FIN arrives. The destructor cuts
// pauses and holds short and joins the thread. requests() and release() may
// be called from any thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltra::test {

/// One step of the script a RawServer plays on every connection.
struct RawStep {
  enum class Kind { kSend, kRepeat, kPause, kHold, kReadRequest, kReadHead, kReset, kCloseNotify };
  Kind kind = Kind::kSend;
  std::string bytes;                   // for kSend
  std::chrono::milliseconds pause{0};  // for kPause

  static RawStep send(std::string bytes) { return {Kind::kSend, std::move(bytes), {}}; }
  /// Sends `bytes` again and again, as fast as the client takes them, until
  /// it closes the connection or the server stops.
  static RawStep repeat(std::string bytes) { return {Kind::kRepeat, std::move(bytes), {}}; }
  static RawStep pause_for(std::chrono::milliseconds pause) { return {Kind::kPause, {}, pause}; }
  /// Waits until the test calls release(): what follows happens while the
  /// client holds the connection idle, after it has read all sent before.
  static RawStep hold() { return {Kind::kHold, {}, {}}; }
  /// Waits for the next request on the same connection and records it.
  static RawStep read_request() { return {Kind::kReadRequest, {}, {}}; }
  /// Waits for the head of the next request and records it, leaving its
  /// body unread: over plain TCP, closing the connection then makes the
  /// server's system answer with a reset.
  static RawStep read_head() { return {Kind::kReadHead, {}, {}}; }
  /// Closes the connection with a TCP reset instead of an orderly close.
  static RawStep reset() { return {Kind::kReset, {}, {}}; }
  /// Over TLS, sends the close_notify alert that announces an orderly close.
  static RawStep close_notify() { return {Kind::kCloseNotify, {}, {}}; }
};

class RawServer {
 public:
  /// Plain HTTP. Listens at once; throws std::runtime_error when it cannot.
  explicit RawServer(std::vector<RawStep> script);
  /// HTTPS with `cert` and `key` (the server takes its own references).
  RawServer(std::vector<RawStep> script, X509* cert, EVP_PKEY* key);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" (or "https://...") followed by `path`.
  std::string url(const std::string& path) const;
  /// The raw bytes of every request read so far, in order of arrival.
  std::vector<std::string> requests() const;
  /// The first line of each of them ("POST /path HTTP/1.1").
  std::vector<std::string> request_lines() const;
  /// Lets one hold() step, waiting now or reached later, go on.
  void release();

 private:
  struct ContextFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  class Link;

  void start();
  void serve();
  void serve_connection(Link& link);
  std::string read_request(Link& link, bool head_only);
  void record(std::string request);
  /// Waits for `pause` or until the server stops; false when it stops.
  bool pause(std::chrono::milliseconds pause);
  /// Waits for a release() not yet used, or until the server stops; false
  /// when it stops.
  bool hold();

  const std::vector<RawStep> script_;
  std::unique_ptr<SSL_CTX, ContextFree> tls_;  // null for plain HTTP
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;    // signalled with mutex_ when stopping or released
  std::vector<std::string> requests_;  // guarded by mutex_
  std::size_t releases_ = 0;           // not yet used by a hold step; guarded by mutex_
  std::thread thread_;
};

}  // namespace veltra::test
