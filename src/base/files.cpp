#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltra {

std::string join_path(const std::string& base, const std::string& part) {
  std::string joined = base;
  if (!joined.empty() && joined.back() != '/') joined += '/';
  joined += part;
  return joined;
}

void create_folders(const std::string& path) {
  if (path.empty()) return;
  // Each prefix that ends before a "/" is a parent; the path itself comes last.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0777);
  }
  ::mkdir(path.c_str(), 0777);
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    data.remove_prefix(static_cast<size_t>(count));
  }
  return {};
}

namespace {

// The text of either strerror_r: the POSIX one returns a status and fills the
// buffer, the GNU one (glibc) returns the text, which may be a static one.
[[maybe_unused]] const char* description(int /*status*/, const char* buffer) {
  return buffer;
}
[[maybe_unused]] const char* description(const char* text, const char* /*buffer*/) {
  return text;
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  const char* text = description(::strerror_r(error_number, buffer, sizeof buffer), buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string parent_folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace veltra
