// Process entry of veltra-devserver: reads the options, binds the port,
// serves until SIGINT or SIGTERM, and exits 0. Exit status 2 for a bad
// command line, 1 when the address cannot be bound.
//
// SIGINT and SIGTERM are blocked in every thread and taken by one thread with
// sigwait, which stops the HTTP server from an ordinary context; the main
// thread serves.
#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devserver/options.hpp"
#include "devserver/server.hpp"

namespace {

using veltra::devserver::DevServer;
using veltra::devserver::Options;

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

/// Waits for SIGINT or SIGTERM, then stops `server` once it runs. Returns the
/// signal, or 0 when woken because serving ended by itself.
int stop_on_signal(httplib::Server& server, const std::atomic<bool>& served) {
  const sigset_t set = stop_signals();
  int signal_number = 0;
  sigwait(&set, &signal_number);
  if (served) return 0;
  // stop() does nothing before listening has begun, so wait for that.
  while (!server.is_running() && !served) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  server.stop();
  return signal_number;
}

int serve(const Options& options) {
  DevServer dev(options, stdout);
  httplib::Server server;
  dev.install(server);
  const int port = options.port == 0
                       ? server.bind_to_any_port(options.host)
                       : (server.bind_to_port(options.host, options.port) ? options.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "veltra-devserver: cannot listen on %s port %d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  dev.print("veltra-devserver listening on http://" + options.host + ":" + std::to_string(port) +
            "/maker/veltra/");

  std::atomic<bool> served = false;
  int signal_number = 0;
  std::thread stopper([&] { signal_number = stop_on_signal(server, served); });
  const bool clean = server.listen_after_bind();
  served = true;
  // Wakes the stopper when serving ended without a signal; a signal already
  // taken makes this one stay pending, and it is never delivered.
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  if (signal_number == 0) {
    std::fprintf(stderr, "veltra-devserver: serving ended unexpectedly\n");
    return 1;
  }
  dev.print(std::string("stopped by ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options =
      veltra::devserver::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "veltra-devserver: %s\n\n%s", options.error().c_str(),
                 veltra::devserver::usage().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(veltra::devserver::usage().c_str(), stdout);
    return 0;
  }
  // A reader of our output that goes away must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A parent that ignores them (a background job of a shell) must not keep
  // them from us: some systems drop an ignored signal even while it is blocked.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return serve(options.value());
}
