// Process entry of veltra-agent.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/modes.hpp"

namespace {

// A parent may hand down an ignored SIGCHLD, with which the system reaps our
// children before we can wait for them, so that every tool would seem to
// fail; or blocked stop signals, with which only SIGKILL could end us.
void reset_inherited_signal_state() {
  std::signal(SIGCHLD, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

// A parent may start us with descriptor 0, 1 or 2 closed. The first files we
// open would then land there, and anything written to standard error would go
// into them; and a child spawned with those descriptors named would not start
// at all on macOS. Each closed one is opened on the null device instead.
void open_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_descriptors();
  reset_inherited_signal_state();
  // A server closing a connection must not end the agent; children get the
  // default disposition back when they are started.
  std::signal(SIGPIPE, SIG_IGN);
  // Once, before any thread exists, as libcurl requires.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = veltra::dispatch(std::vector<std::string>(argv, argv + argc));
  curl_global_cleanup();
  return status;
}
