#include "main/launch_agent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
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

std::string xml_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Creates or truncates `path` (0666 before the umask) and writes `content`
// whole. Returns 0 or the errno of the step that failed.
int write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const int write_error = write_all(fd, content);
  const int close_error = ::close(fd) == 0 ? 0 : errno;
  return write_error != 0 ? write_error : close_error;
}

// launchctl shares our streams; whether it runs, and what it says, does not
// change what the mode does next.
void run_launchctl(const char* verb, const std::string& plist_text) {
  run_inherited("launchctl", {verb, plist_text});
}

}  // namespace

std::string launch_agent_plist(std::string_view executable, std::string_view session_type) {
  std::string plist;
  plist += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  plist +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  plist += "<plist version=\"1.0\">\n";
  plist += "<dict>\n";
  plist += "  <key>Label</key>\n";
  plist += "  <string>" + std::string(kLaunchAgentLabel) + "</string>\n";
  plist += "  <key>ProgramArguments</key>\n";
  plist += "  <array>\n";
  plist += "    <string>" + xml_escaped(decode_utf8_lossy(executable)) + "</string>\n";
  plist += "  </array>\n";
  plist += "  <key>RunAtLoad</key>\n";
  plist += "  <true/>\n";
  plist += "  <key>KeepAlive</key>\n";
  plist += "  <true/>\n";
  plist += "  <key>ProcessType</key>\n";
  plist += "  <string>Interactive</string>\n";
  if (!session_type.empty()) {
    plist += "  <key>LimitLoadToSessionType</key>\n";
    plist += "  <string>" + xml_escaped(session_type) + "</string>\n";
  }
  plist += "</dict>\n";
  plist += "</plist>\n";
  return plist;
}

int install_mode() {
  const Config config = Config::load();
  const std::string plist = launch_agent_plist(executable_path().value_or(""));
  // A folder that cannot be made shows up as the write's error just below.
  create_folders(parent_folder(config.plist_path));
  if (const int error = write_file(config.plist_path, plist); error != 0) {
    print_line(std::string(kWriteFailed) + os_error_text(error));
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
