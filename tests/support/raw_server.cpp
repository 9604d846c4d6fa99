#include "support/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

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

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client has gone; the rest of the script no longer matters
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

RawServer::RawServer(std::vector<RawStep> script) : script_(std::move(script)) {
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
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

void RawServer::serve() {
  while (!stopping_) {
    if (!readable(listen_fd_)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve_connection(fd);
  }
}

void RawServer::serve_connection(int fd) {
  record(read_request(fd));
  for (const RawStep& step : script_) {
    if (stopping_) break;
    if (step.kind == RawStep::Kind::kSend) send_all(fd, step.bytes);
    if (step.kind == RawStep::Kind::kReadRequest) record(read_request(fd));
    if (step.kind == RawStep::Kind::kPause && !pause(step.pause)) break;
    if (step.kind == RawStep::Kind::kReset) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      break;
    }
  }
  ::close(fd);
}

void RawServer::record(std::string request) {
  if (request.empty()) return;  // the client closed the connection unused
  std::scoped_lock lock(mutex_);
  requests_.push_back(std::move(request));
}

std::string RawServer::read_request(int fd) {
  std::string data;
  std::size_t wanted = std::string::npos;  // known once the head is complete
  while (!stopping_ && data.size() < wanted) {
    if (!readable(fd)) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    const std::size_t head_end = data.find("\r\n\r\n");
    if (wanted == std::string::npos && head_end != std::string::npos) {
      wanted = head_end + 4 + content_length(data.substr(0, head_end + 2));
    }
  }
  return data;
}

bool RawServer::pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !stopped_.wait_for(lock, pause, [this] { return stopping_.load(); });
}

}  // namespace veltra::test
