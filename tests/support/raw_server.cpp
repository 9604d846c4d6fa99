#include "support/raw_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "kit/descriptors.hpp"
#include "support/test_support.hpp"

namespace veltra::test {
namespace {

// How often blocked steps look whether the server is stopping.
constexpr int kPollMillis = 20;

/// Waits until `fd` is readable or the slice passes; true when readable.
bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, kPollMillis) > 0;
}

/// The value of the Content-Length header in `head`, or 0.
std::size_t content_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t found = lower.find("\r\ncontent-length:");
  if (found == std::string::npos) return 0;
  return std::strtoul(head.c_str() + found + 17, nullptr, 10);
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

/// One accepted connection, with TLS over it when the server has a
/// certificate. Closing it (the destructor) never sends a close_notify.
class RawServer::Link {
 public:
  Link(int fd, SSL_CTX* tls) : fd_(fd) {
    if (tls == nullptr) return;
    // A client that never finishes its handshake cannot hold the server for good.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1 || SSL_accept(ssl_.get()) != 1) failed_ = true;
  }
  ~Link() {
    ssl_.reset();
    ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  bool failed() const { return failed_; }

  /// Waits a slice for something to read; true when there is (or the end).
  bool readable() const {
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return true;
    return test::readable(fd_);
  }

  /// Reads up to `size` bytes, or with `peek` looks at them and leaves them
  /// there; 0 at the end of the stream or on an error.
  std::size_t receive(char* buffer, std::size_t size, bool peek) {
    if (!ssl_) {
      const ssize_t n = ::recv(fd_, buffer, size, peek ? MSG_PEEK : 0);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    const int limit = static_cast<int>(size);
    const int n = peek ? SSL_peek(ssl_.get(), buffer, limit) : SSL_read(ssl_.get(), buffer, limit);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  /// False when the client has gone; the rest of the script no longer matters.
  bool send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const char* data = bytes.data() + sent;
      const std::size_t left = bytes.size() - sent;
      const long n = ssl_ ? SSL_write(ssl_.get(), data, static_cast<int>(left))
                          : ::send(fd_, data, left, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_notify() {
    if (ssl_) SSL_shutdown(ssl_.get());
  }

  /// Makes the close that follows a TCP reset.
  void abort() {
    const linger abort{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

 private:
  int fd_;
  std::unique_ptr<SSL, SslFree> ssl_;
  bool failed_ = false;
};

RawServer::RawServer(std::vector<RawStep> script) : script_(std::move(script)) {
  start();
}

RawServer::RawServer(std::vector<RawStep> script, X509* cert, EVP_PKEY* key)
    : script_(std::move(script)), tls_(SSL_CTX_new(TLS_server_method())) {
  if (!tls_ || SSL_CTX_use_certificate(tls_.get(), cert) != 1 ||
      SSL_CTX_use_PrivateKey(tls_.get(), key) != 1) {
    throw std::runtime_error("cannot set up the TLS of the raw server");
  }
  start();
}

void RawServer::start() {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

RawServer::~RawServer() {
  {
    std::scoped_lock lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

std::vector<std::string> RawServer::request_lines() const {
  std::vector<std::string> lines;
  for (const std::string& request : requests()) {
    lines.push_back(request.substr(0, request.find("\r\n")));
  }
  return lines;
}

void RawServer::serve() {
  // A TLS write to a connection the client has closed must fail, not raise
  // SIGPIPE: the signal stays pending on this thread alone.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  while (!stopping_) {
    if (!test::readable(listen_fd_)) continue;
    const int fd = cloexec_accept(listen_fd_);
    if (fd < 0) continue;
    Link link(fd, tls_.get());
    if (!link.failed()) serve_connection(link);
  }
}

void RawServer::serve_connection(Link& link) {
  record(read_request(link, false));
  for (const RawStep& step : script_) {
    if (stopping_) return;
    switch (step.kind) {
      case RawStep::Kind::kSend:
        link.send_all(step.bytes);
        break;
      case RawStep::Kind::kRepeat:
        while (!stopping_ && link.send_all(step.bytes)) {
        }
        break;
      case RawStep::Kind::kPause:
        if (!pause(step.pause)) return;
        break;
      case RawStep::Kind::kHold:
        if (!hold()) return;
        break;
      case RawStep::Kind::kReadRequest:
        record(read_request(link, false));
        break;
      case RawStep::Kind::kReadHead:
        record(read_request(link, true));
        break;
      case RawStep::Kind::kReset:
        link.abort();
        return;
      case RawStep::Kind::kCloseNotify:
        link.close_notify();
        break;
    }
  }
}

void RawServer::record(std::string request) {
  if (request.empty()) return;  // the client closed the connection unused
  std::scoped_lock lock(mutex_);
  requests_.push_back(std::move(request));
}

std::string RawServer::read_request(Link& link, bool head_only) {
  std::string data;
  std::size_t wanted = std::string::npos;  // known once the head is complete
  while (!stopping_ && data.size() < wanted) {
    if (!link.readable()) continue;
    char buffer[4096];
    // For the head alone, look first, then take no byte past its end.
    const std::size_t n = link.receive(buffer, sizeof buffer, head_only);
    if (n == 0) break;
    const std::size_t before = data.size();
    data.append(buffer, n);
    const std::size_t head_end = data.find("\r\n\r\n");
    if (head_only) {
      data.resize(head_end == std::string::npos ? data.size() : head_end + 4);
      link.receive(buffer, data.size() - before, false);
      if (head_end != std::string::npos) break;
    } else if (wanted == std::string::npos && head_end != std::string::npos) {
      wanted = head_end + 4 + content_length(data.substr(0, head_end + 2));
    }
  }
  return data;
}

bool RawServer::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

void RawServer::release() {
  {
    std::scoped_lock lock(mutex_);
    ++releases_;
  }
  stopped_.notify_all();
}

bool RawServer::hold() {
  std::unique_lock lock(mutex_);
  stopped_.wait(lock, [this] { return stopping_ || releases_ > 0; });
  if (stopping_) return false;
  --releases_;
  return true;
}

}  // namespace veltra::test
