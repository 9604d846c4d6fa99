#include "base/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/platform.hpp"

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

std::string parent_folder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace veltra
