// Writing the bill of materials ("Bom") of an installer package component:
// the list of what its Payload installs, which Installer keeps as the
// package's receipt and pkgutil and lsbom read.
//
// The file is a "BOMStore": a 512-byte header, numbered blocks that an index
// table locates (block 0 is the null block) and named variables that point at
// blocks. All numbers are big-endian. The variables written are
//   BomInfo  the format version and the number of paths
//   Paths    a tree whose leaf holds one (key, value) pair per path: the key
//            is the parent's id and the name, the value is the path's own id
//            and a block with its type, mode, owner, time, size and checksum
//   HLIndex, VIndex, Size64   empty trees (no hard links, no sizes above
//            4 GiB), present because readers expect them
// The paths form a single leaf, which holds up to kBomMaxPaths of them; a
// component that installs more is refused rather than written half-right.
// Pure functions over memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "package/odc.hpp"

namespace veltra::package {

/// How many paths one leaf of the Paths tree holds.
inline constexpr size_t kBomMaxPaths = 510;

/// One installed path.
struct BomEntry {
  std::string path;   ///< "." or "./a/b", no trailing slash
  uint32_t mode = 0;  ///< st_mode; a regular file or a folder
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mtime = 0;     ///< seconds since 1970
  uint32_t size = 0;      ///< a file's length, 0 for a folder
  uint32_t checksum = 0;  ///< a file's POSIX cksum, 0 for a folder
};

/// The CRC that POSIX `cksum` prints for `data` (the length is included).
uint32_t posix_cksum(std::string_view data);

/// The Bom listing `entries`, in any order: they are written sorted by path,
/// each folder before what it holds, with ids counting from 1 in that order.
/// An error names the first path that is not "." or below "./", that comes
/// twice, whose parent folder is missing, that is neither a regular file nor
/// a folder, or that a 4-GiB size could not show; or says there are too many.
Result<std::string> write_bom(std::vector<BomEntry> entries);

/// The entries a Payload archive installs, sizes and checksums computed from
/// its data. Fails on a file of 4 GiB or more.
Result<std::vector<BomEntry>> bom_entries(const std::vector<OdcEntry>& payload);

}  // namespace veltra::package
