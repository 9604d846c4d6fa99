// veltra-package: the steps of building the installer package that need the
// agent's own code or a format no Debian tool writes. scripts/package-macos
// runs it; every other step there is a standard tool.
//
//   veltra-package launch-agent PROGRAM      the LaunchAgent property list for
//                                            /Library/LaunchAgents, on stdout
//   veltra-package bom PAYLOAD.cpio BOM      the Bom of an (uncompressed) odc
//                                            Payload archive
//   veltra-package clear-devices ARCHIVE     sets the device numbers of an odc
//                                            archive to 0, in place
//
// Exit status 0 on success, 1 with a message on stderr when a file cannot be
// read or written or is not what it should be, 2 for a bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/platform.hpp"
#include "main/launch_agent_plist.hpp"
#include "package/bom.hpp"
#include "package/odc.hpp"

namespace {

using veltra::Error;
using veltra::Result;

Result<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{path + ": " + veltra::os_error_text(errno)};
  std::string content;
  char buffer[65536];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
    content.append(buffer, static_cast<size_t>(got));
  const int error = got < 0 ? errno : 0;
  ::close(fd);
  if (error != 0) return Error{path + ": " + veltra::os_error_text(error)};
  return content;
}

Result<void> write_whole(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error{path + ": " + veltra::os_error_text(errno)};
  const Result<void> written = veltra::write_all(fd, content);
  if (::close(fd) != 0 && written) return Error{path + ": " + veltra::os_error_text(errno)};
  if (!written) return Error{path + ": " + written.error()};
  return {};
}

Result<void> write_bom(const std::string& payload_path, const std::string& bom_path) {
  Result<std::string> payload = read_whole(payload_path);
  if (!payload) return Error{payload.error()};
  auto members = veltra::package::read_odc(payload.value());
  if (!members) return Error{payload_path + ": " + members.error()};
  auto entries = veltra::package::bom_entries(members.value());
  if (!entries) return Error{entries.error()};
  Result<std::string> bom = veltra::package::write_bom(std::move(entries.value()));
  if (!bom) return Error{bom.error()};
  return write_whole(bom_path, bom.value());
}

Result<void> clear_devices(const std::string& path) {
  Result<std::string> archive = read_whole(path);
  if (!archive) return Error{archive.error()};
  Result<std::string> cleared = veltra::package::without_device_numbers(archive.value());
  if (!cleared) return Error{path + ": " + cleared.error()};
  return write_whole(path, cleared.value());
}

int usage() {
  std::fputs(
      "usage: veltra-package launch-agent PROGRAM\n"
      "       veltra-package bom PAYLOAD.cpio BOM\n"
      "       veltra-package clear-devices ARCHIVE.cpio\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Result<void> done;
  if (args.size() == 2 && args[0] == "launch-agent") {
    const std::string plist = veltra::launch_agent_plist(args[1], "Aqua");
    if (!veltra::write_all(STDOUT_FILENO, plist)) done = Error{"stdout: cannot write"};
  } else if (args.size() == 3 && args[0] == "bom") {
    done = write_bom(args[1], args[2]);
  } else if (args.size() == 2 && args[0] == "clear-devices") {
    done = clear_devices(args[1]);
  } else {
    return usage();
  }
  if (!done) {
    std::fprintf(stderr, "veltra-package: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
