// The resident agent: builds the shared objects once, makes sure it is the
// only running instance, logs its start, starts the workers and supervises
// until SIGTERM or SIGINT sets the shutdown flag. A stop kills and reaps every
// child in flight first, so no child outlives the agent (base/process.hpp).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/shutdown.hpp"
#include "comm/communicator.hpp"
#include "main/modes.hpp"
#include "main/workers.hpp"

namespace veltra {
namespace {

// Takes the single-instance lock on the marker and keeps it for the life of
// the process: the descriptor is never closed, and close-on-exec keeps it
// from children. The kernel drops the lock when the process ends, however it
// ends, so a marker left behind never refuses a start.
bool lock_single_instance(const std::string& marker) {
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

// The run mode's one shutdown flag, for the signal handler, which can be
// given nothing else; set before the handler is installed.
ShutdownFlag* stop_signal_flag = nullptr;

extern "C" void set_shutdown_flag(int) {
  stop_signal_flag->set();
}

// Has SIGTERM and SIGINT set `shutdown`, which the handler keeps for the
// rest of the process. Installed without SA_RESTART, so that a wait on the
// main thread is cut short.
void catch_stop_signals(const std::shared_ptr<ShutdownFlag>& shutdown) {
  static std::shared_ptr<ShutdownFlag> kept_for_the_handler;
  kept_for_the_handler = shutdown;
  stop_signal_flag = shutdown.get();
  struct sigaction action {};
  action.sa_handler = set_shutdown_flag;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT}) ::sigaction(signal, &action, nullptr);
}

// The workers start with the stop signals blocked, so that the handler runs
// on the main thread and no request or wait of a worker is interrupted.
void start_workers_without_stop_signals(const std::shared_ptr<Communicator>& comm,
                                        const std::shared_ptr<ShutdownFlag>& shutdown) {
  sigset_t stop_signals;
  sigset_t previous;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
  const Sleep sleep = [shutdown](std::chrono::seconds duration) {
    return shutdown->sleep_for(duration);
  };
  try {
    start_workers(comm, shutdown, sleep);
  } catch (const std::system_error& error) {
    const std::string message =
        "failed to spawn thread: " + os_error_text(error.code().value()) + "\n";
    write_all(STDERR_FILENO, message);
    std::_Exit(1);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

std::string device_line(const MachineInfo& info) {
  return "设备: device_id=" + info.device_id + " hostname=" + info.hostname + " ip=" + info.ip +
         " mac=" + info.mac + " os=" + info.os_version;
}

}  // namespace

int run_mode() {
  // Made first, so that a stop signal during the start is not lost.
  auto shutdown = std::make_shared<ShutdownFlag>();
  catch_stop_signals(shutdown);
  auto config = std::make_shared<const Config>(Config::load());
  auto logger = std::make_shared<Logger>(config->log_dir, shutdown.get());
  auto machine = std::make_shared<const MachineInfo>(collect(shutdown.get()));
  create_folders(config->app_dir);
  if (!lock_single_instance(config->lock_path)) {
    logger->log(LogLevel::kError, "检测到已有实例在运行");
    logger->log(LogLevel::kError, "已有实例在运行，退出");
    return 0;
  }
  logger->log(LogLevel::kInfo,
              std::string("macOS Agent 启动 v") + kClientVersion + " 服务器=" + config->server_url);
  logger->log(LogLevel::kInfo, device_line(*machine));

  auto comm = std::make_shared<Communicator>(config, logger, machine, HttpClient::kDefaultTimeLimit,
                                             shutdown.get());
  // Asked to stop while starting: no request goes out any more.
  if (!shutdown->is_set()) start_workers_without_stop_signals(comm, shutdown);
  // The main thread sleeps until the flag is set, rather than reading it
  // every few seconds: nothing but a stop signal sets it.
  shutdown->wait();
  // The last line even if a worker is still finishing a step.
  logger->log_last(LogLevel::kInfo, "Agent 退出");
  // No child outlives the agent: those of the workers are killed and reaped.
  shutdown->end_child_runs(std::chrono::seconds(2));
  // Detached workers may still be in the middle of a request: leave without
  // running exit handlers that would tear libcurl down under them.
  std::_Exit(0);
}

}  // namespace veltra
