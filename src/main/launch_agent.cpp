// The install and uninstall modes (declared in modes.hpp): registration of
// the agent as a per-user LaunchAgent. The modes run on the main thread and
// block while launchctl runs; every failure is printed or ignored, never
// returned, and the exit status stays 0.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "main/launch_agent_plist.hpp"
#include "main/modes.hpp"

namespace veltra {
namespace {

constexpr std::string_view kWritten = "LaunchAgent 已写入: ";
constexpr std::string_view kWriteFailed = "写入失败: ";
constexpr std::string_view kLoaded = "已加载，下次登录自动启动并常驻";
constexpr std::string_view kUnloaded = "LaunchAgent 已卸载";

// Straight to the descriptor, unbuffered, so that the line is on the
// terminal before launchctl, which shares it, prints anything.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  write_all(STDOUT_FILENO, line);
}

// Creates or truncates `path` (0666 before the umask) and writes `content`
// whole. A failure's text is os_error_text() of the step that failed.
Result<void> write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Error{os_error_text(errno)};
  const Result<void> written = write_all(fd, content);
  if (::close(fd) != 0 && written) return Error{os_error_text(errno)};
  return written;
}

// launchctl shares our streams; whether it runs, and what it says, does not
// change what the mode does next.
void run_launchctl(const char* verb, const std::string& plist_text) {
  run_inherited("launchctl", {verb, plist_text});
}

}  // namespace

int install_mode() {
  const Config config = Config::load();
  const std::string plist = launch_agent_plist(executable_path().value_or(""));
  // A folder that cannot be made shows up as the write's error just below.
  create_folders(parent_folder(config.plist_path));
  if (const Result<void> written = write_file(config.plist_path, plist); !written) {
    print_line(std::string(kWriteFailed) + written.error());
    return 0;
  }
  const std::string plist_text = decode_utf8_lossy(config.plist_path);
  print_line(std::string(kWritten) + plist_text);
  run_launchctl("load", plist_text);
  print_line(kLoaded);
  return 0;
}

int uninstall_mode() {
  const Config config = Config::load();
  run_launchctl("unload", decode_utf8_lossy(config.plist_path));
  // Nothing installed, or a file that will not go: the outcome is the same.
  ::unlink(config.plist_path.c_str());
  print_line(kUnloaded);
  return 0;
}

}  // namespace veltra
