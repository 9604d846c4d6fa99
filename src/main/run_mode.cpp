// The resident agent: builds the shared objects once, makes sure it is the
// only running instance, logs its start, starts the workers and supervises
// until SIGTERM or SIGINT asks it to stop. A stop kills and reaps every child
// in flight first, so no child outlives the agent (base/process.hpp).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <system_error>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/stop.hpp"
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

extern "C" void request_stop(int) {
  stop_request().set();
}

// The stop request is made before the handler can run, which only sets it.
// Installed without SA_RESTART, so that a wait on the main thread is cut short.
void catch_stop_signals() {
  stop_request();
  struct sigaction action {};
  action.sa_handler = request_stop;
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
  try {
    start_workers(comm, shutdown, sleep_for);
  } catch (const std::system_error& error) {
    const std::string message =
        "failed to spawn thread: " + os_error_text(error.code().value()) + "\n";
    write_all(STDERR_FILENO, message);
    std::_Exit(1);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The stop request is the only thing that sets the flag, so the main thread
// sleeps until it comes instead of waking every few seconds to read the flag.
void supervise(ShutdownFlag& shutdown) {
  stop_request().wait();
  shutdown.store(true, std::memory_order_relaxed);
}

std::string device_line(const MachineInfo& info) {
  return "设备: device_id=" + info.device_id + " hostname=" + info.hostname + " ip=" + info.ip +
         " mac=" + info.mac + " os=" + info.os_version;
}

}  // namespace

int run_mode() {
  catch_stop_signals();
  auto config = std::make_shared<const Config>(Config::load());
  auto logger = std::make_shared<Logger>(config->log_dir);
  auto machine = std::make_shared<const MachineInfo>(collect());
  create_folders(config->app_dir);
  if (!lock_single_instance(config->lock_path)) {
    logger->log(LogLevel::kError, "检测到已有实例在运行");
    logger->log(LogLevel::kError, "已有实例在运行，退出");
    return 0;
  }
  logger->log(LogLevel::kInfo,
              std::string("macOS Agent 启动 v") + kClientVersion + " 服务器=" + config->server_url);
  logger->log(LogLevel::kInfo, device_line(*machine));

  auto comm = std::make_shared<Communicator>(config, logger, machine);
  auto shutdown = std::make_shared<ShutdownFlag>(false);
  // Asked to stop while starting: no request goes out any more.
  if (!stop_request().is_set()) start_workers_without_stop_signals(comm, shutdown);
  supervise(*shutdown);
  // The last line even if a worker is still finishing a step.
  logger->log_last(LogLevel::kInfo, "Agent 退出");
  // No child outlives the agent: those of the workers are killed and reaped.
  end_children();
  return 0;
}

}  // namespace veltra
