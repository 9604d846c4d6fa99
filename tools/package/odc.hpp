// Reading the portable ("odc") cpio archives that hold an installer
// package's Payload and Scripts.
//
// An archive is a run of entries, each a 76-byte header of octal ASCII
// fields, the entry's name with a terminating NUL and its data, ended by the
// entry named "TRAILER!!!". Pure functions over bytes; nothing here touches
// the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltra::package {

/// One member of an archive, as its header states it.
struct OdcEntry {
  std::string name;   ///< as stored, e.g. "." or "./Library/LaunchAgents"
  uint32_t mode = 0;  ///< st_mode: file type bits and permissions
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 0;
  uint64_t mtime = 0;  ///< seconds since 1970
  std::string data;    ///< a file's bytes, a link's target
};

/// The entries of `archive` in their order, without the trailer. An error
/// names the offset of a header that is not odc, a field that is not octal,
/// an entry that runs past the end, or a missing trailer.
Result<std::vector<OdcEntry>> read_odc(std::string_view archive);

/// `archive` with every header's device field set to zero. The writer takes
/// it from the file system the archive was made on, which would make the
/// same payload differ from one machine to the next; readers use it only
/// with the inode number to join hard links, and the payload has none.
/// Fails as read_odc does.
Result<std::string> without_device_numbers(std::string_view archive);

}  // namespace veltra::package
