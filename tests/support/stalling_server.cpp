/*
 * One background thread polls the listening socket together with the open connections, gathers
 * each request head across as many reads as it takes, and sends the prefix once the blank line is
 * there. The connection list is local to that thread, so the mutex guards just the recorded
 * arrivals, which callers receive as copies. Destruction raises a flag that the loop sees after at
 * most one poll slice.
 */
#include "support/stalling_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kit/descriptors.hpp"
#include "support/test_support.hpp"

namespace veltra::test {

StallingServer::StallingServer(std::string prefix) : prefix_(std::move(prefix)) {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

StallingServer::~StallingServer() {
  stopping_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::vector<StallingServer::Arrival> StallingServer::arrivals() const {
  std::scoped_lock lock(mutex_);
  return arrivals_;
}

std::optional<std::chrono::steady_clock::time_point> StallingServer::arrival(
    const std::string& path, size_t n) const {
  size_t seen = 0;
  for (const Arrival& arrival : arrivals()) {
    // The spaces make the whole target match: "/a" is not found in "POST /ab HTTP/1.1". The count
    // rises on matching requests alone.
    if (arrival.request_line.find(" " + path + " ") != std::string::npos && ++seen == n) {
      return arrival.at;
    }
  }
  return std::nullopt;
}

void StallingServer::serve() {
  std::vector<Connection> connections;
  while (!stopping_) {
    std::vector<pollfd> polled{{listen_fd_, POLLIN, 0}};
    for (const Connection& connection : connections) polled.push_back({connection.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
    // Goes backwards so that an erase leaves the indices still to come in step with polled, where
    // connection i sits at i + 1, behind the listener. Accepting waits until afterwards, as a new
    // connection has no entry in polled.
    for (std::size_t i = connections.size(); i-- > 0;) {
      if (polled[i + 1].revents != 0 && !take(connections[i])) {
        ::close(connections[i].fd);
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if ((polled[0].revents & POLLIN) != 0) {
      const int fd = cloexec_accept(listen_fd_);
      if (fd >= 0) connections.push_back({fd, {}, false});
    }
  }
  for (const Connection& connection : connections) ::close(connection.fd);
}

bool StallingServer::take(Connection& connection) {
  char buffer[4096];
  const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  // Later bytes are read and dropped; left unread, they would make every poll return at once.
  if (connection.answered) return true;
  connection.head.append(buffer, static_cast<std::size_t>(n));
  if (connection.head.find("\r\n\r\n") == std::string::npos) return true;
  {
    // Recorded before the prefix goes out, so a client that has seen the prefix can count on
    // finding its arrival.
    std::scoped_lock lock(mutex_);
    arrivals_.push_back({connection.head.substr(0, connection.head.find("\r\n")),
                         std::chrono::steady_clock::now()});
  }
  if (!prefix_.empty()) ::send(connection.fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL);
  connection.answered = true;
  return true;
}

}  // namespace veltra::test
