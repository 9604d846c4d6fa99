/*
 * Turns a list of installed paths into the bytes of a BOMStore file. The entries are first sorted,
 * because the check that numbers them needs each folder to come before its contents; the ids from
 * that step then tie a path to its parent. Blocks gather in a Store and refer to one another by
 * the number they got when added, so a block goes in before whatever points at it. File offsets
 * are worked out only at the end, once all blocks are known.
 */
#include "package/bom.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

namespace veltra::package {
namespace {

constexpr size_t kHeaderSize = 512;
constexpr uint32_t kPathsBlockSize = 4096;
constexpr uint32_t kSmallTreeBlockSize = 128;
constexpr uint8_t kTypeFile = 1;
constexpr uint8_t kTypeFolder = 2;

void put32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void put16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// The numbered blocks of a BOMStore and the variables that name some of them.
class Store {
 public:
  /// Adds a block; returns its number.
  uint32_t add(std::string block) {
    // The number is the count after the push, so the first block is 1 and 0 stays free for the
    // null block.
    blocks_.push_back(std::move(block));
    return static_cast<uint32_t>(blocks_.size());
  }

  void name(std::string_view variable, uint32_t block) { variables_.emplace_back(variable, block); }

  /// A tree of `block_size`-byte nodes whose one leaf holds `pairs` (value
  /// block, key block); returns the tree's block.
  uint32_t add_tree(const std::vector<std::array<uint32_t, 2>>& pairs, uint32_t block_size) {
    // The node header takes 12 bytes and each pair 8, so 510 pairs need 4092 bytes of a 4096-byte
    // node. One more would need 4100, and the resize below would cut it off while the count still
    // included it; callers must keep `pairs` within that limit.
    std::string leaf;
    put16(leaf, 1);  // a leaf
    put16(leaf, static_cast<uint16_t>(pairs.size()));
    put32(leaf, 0);  // no next leaf
    put32(leaf, 0);  // no previous leaf
    for (const auto& [value, key] : pairs) {
      put32(leaf, value);
      put32(leaf, key);
    }
    leaf.resize(block_size, '\0');
    // The leaf goes in first because the tree record has to hold its number.
    const uint32_t leaf_block = add(std::move(leaf));
    std::string tree = "tree";
    put32(tree, 1);  // version
    put32(tree, leaf_block);
    put32(tree, block_size);
    put32(tree, static_cast<uint32_t>(pairs.size()));
    tree += '\0';
    return add(std::move(tree));
  }

  /// The whole file: header, the blocks in order, the variables, the index.
  std::string bytes() const {
    std::string data;
    std::string index;
    // The count includes the null block, so three stored blocks give four index entries and a
    // block's number is its position in the table.
    put32(index, static_cast<uint32_t>(blocks_.size() + 1));
    put32(index, 0);  // block 0, the null block
    put32(index, 0);
    // Offsets count from the start of the file, hence the start past the header. Blocks of 28 and
    // 4096 bytes land at 512 and 540 and leave `at` at 4636, where the variables begin.
    size_t at = kHeaderSize;
    for (const std::string& block : blocks_) {
      put32(index, static_cast<uint32_t>(at));
      put32(index, static_cast<uint32_t>(block.size()));
      data += block;
      at += block.size();
    }
    put32(index, 0);  // an empty free list
    std::string variables;
    put32(variables, static_cast<uint32_t>(variables_.size()));
    for (const auto& [variable, block] : variables_) {
      put32(variables, block);
      // The length is a single byte, so a variable's name may have at most 255 characters.
      variables += static_cast<char>(variable.size());
      variables += variable;
    }
    std::string out = "BOMStore";
    put32(out, 1);  // version
    put32(out, static_cast<uint32_t>(blocks_.size()));
    put32(out, static_cast<uint32_t>(at + variables.size()));  // the index, last
    put32(out, static_cast<uint32_t>(index.size()));
    put32(out, static_cast<uint32_t>(at));  // the variables, after the blocks
    put32(out, static_cast<uint32_t>(variables.size()));
    // The fields above fill 32 bytes. Padding to the full header size keeps the offsets true,
    // since they were counted from there.
    out.resize(kHeaderSize, '\0');
    return out + data + variables + index;
  }

 private:
  std::vector<std::string> blocks_;
  std::vector<std::pair<std::string, uint32_t>> variables_;
};

// Path order with each folder before its contents: "./a" < "./a/b" < "./a-b".
bool path_before(const BomEntry& left, const BomEntry& right) {
  // Comparing whole strings would put "./a-b" before "./a/b", as '-' sorts below '/'. Comparing
  // lists of components avoids that, and a list that is a prefix of another sorts first, so "."
  // leads and a folder precedes its contents.
  const auto components = [](std::string_view path) {
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      const size_t slash = path.find('/', start);
      // For the last component `slash` is npos; the huge count that results is clamped by substr
      // to the end of the path.
      parts.push_back(path.substr(start, slash - start));
      if (slash == std::string_view::npos) return parts;
      start = slash + 1;
    }
  };
  return components(left.path) < components(right.path);
}

std::string path_info(const BomEntry& entry) {
  std::string info;
  info += static_cast<char>(S_ISDIR(entry.mode) ? kTypeFolder : kTypeFile);
  info += '\1';
  put16(info, 3);  // the architecture field, as for any file that is no Mach-O of note
  // Sixteen bits hold the file type as well as the permissions: 0100644 is 0x81a4.
  put16(info, static_cast<uint16_t>(entry.mode));
  put32(info, entry.uid);
  put32(info, entry.gid);
  put32(info, entry.mtime);
  put32(info, entry.size);
  info += '\1';
  put32(info, entry.checksum);
  put32(info, 0);  // no link target
  return info;
}

// Checks the paths and numbers them from 1 in the order given. It must be the order of
// path_before, because a parent is looked for only among the paths already seen.
Result<std::map<std::string, uint32_t>> path_ids(const std::vector<BomEntry>& sorted) {
  std::map<std::string, uint32_t> ids;
  for (const BomEntry& entry : sorted) {
    const std::string& path = entry.path;
    const bool root = path == ".";
    if (!root && (path.rfind("./", 0) != 0 || path.size() < 3 || path.back() == '/' ||
                  path.find("//") != std::string::npos)) {
      return Error{"Bom: \"" + path + "\" is not \".\" or a path below \"./\""};
    }
    if (!S_ISREG(entry.mode) && !S_ISDIR(entry.mode)) {
      return Error{"Bom: \"" + path + "\" is neither a regular file nor a folder"};
    }
    // Cutting at the last slash gives the parent: "./a/b" needs "./a", and "./a" needs ".". The
    // root is exempt, having none.
    if (!root && !ids.count(path.substr(0, path.rfind('/')))) {
      return Error{"Bom: the folder holding \"" + path + "\" is not listed"};
    }
    // emplace leaves an existing key alone and reports false, which is how a repeated path shows
    // up.
    if (!ids.emplace(path, static_cast<uint32_t>(ids.size() + 1)).second) {
      return Error{"Bom: \"" + path + "\" is listed twice"};
    }
  }
  return ids;
}

}  // namespace

// A bitwise CRC, highest bit first, starting from 0 and complemented at the end. Empty data skips
// both loops and gives 0xffffffff.
uint32_t posix_cksum(std::string_view data) {
  const auto step = [](uint32_t crc, unsigned char byte) {
    crc ^= static_cast<uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    return crc;
  };
  uint32_t crc = 0;
  for (const char c : data) crc = step(crc, static_cast<unsigned char>(c));
  // The length follows the data, lowest byte first and without leading zero bytes: 300 is fed as
  // 0x2c, then 0x01.
  for (uint64_t length = data.size(); length != 0; length >>= 8) {
    crc = step(crc, static_cast<unsigned char>(length & 0xff));
  }
  return ~crc;
}

Result<std::string> write_bom(std::vector<BomEntry> entries) {
  // This limit is what lets add_tree put all pairs in one leaf.
  if (entries.size() > kBomMaxPaths) {
    return Error{"Bom: " + std::to_string(entries.size()) + " paths, more than the " +
                 std::to_string(kBomMaxPaths) + " one leaf holds"};
  }
  std::sort(entries.begin(), entries.end(), path_before);
  Result<std::map<std::string, uint32_t>> ids = path_ids(entries);
  if (!ids) return Error{ids.error()};

  Store store;
  std::string info;
  put32(info, 1);  // version
  put32(info, static_cast<uint32_t>(entries.size()));
  put32(info, 1);  // one info entry, all zero
  info.append(16, '\0');
  store.name("BomInfo", store.add(std::move(info)));

  std::vector<std::array<uint32_t, 2>> pairs;
  // Each path adds three blocks: its info, its value and its key. With ids 1 for ".", 2 for "./a"
  // and 3 for "./a/b", the last gets a value of id 3 plus its info block's number, and a key of
  // parent 2 plus "b" and a NUL.
  for (const BomEntry& entry : entries) {
    const bool root = entry.path == ".";
    const size_t slash = entry.path.rfind('/');
    std::string value;
    put32(value, ids.value().at(entry.path));
    put32(value, store.add(path_info(entry)));
    std::string key;
    // The root has parent 0, an id no path gets. For it `slash` is npos, so both conditionals
    // avoid using it. The lookups cannot fail, since path_ids has found every path and its parent.
    put32(key, root ? 0 : ids.value().at(entry.path.substr(0, slash)));
    key += root ? entry.path : entry.path.substr(slash + 1);
    key += '\0';
    const uint32_t value_block = store.add(std::move(value));
    pairs.push_back({value_block, store.add(std::move(key))});
  }
  store.name("Paths", store.add_tree(pairs, kPathsBlockSize));
  // A tree without pairs still gets a full-sized leaf, with a count of 0.
  store.name("HLIndex", store.add_tree({}, kPathsBlockSize));
  std::string vindex;
  put32(vindex, 1);
  put32(vindex, store.add_tree({}, kSmallTreeBlockSize));
  put32(vindex, 0);
  vindex += '\0';
  store.name("VIndex", store.add(std::move(vindex)));
  store.name("Size64", store.add_tree({}, kSmallTreeBlockSize));
  return store.bytes();
}

Result<std::vector<BomEntry>> bom_entries(const std::vector<OdcEntry>& payload) {
  std::vector<BomEntry> entries;
  for (const OdcEntry& member : payload) {
    if (member.data.size() > UINT32_MAX)
      return Error{"Bom: \"" + member.name + "\" is 4 GiB or more"};
    // Members that are not regular files get size and checksum 0. Links and other kinds are not
    // refused here but by write_bom, when it checks the modes.
    const bool file = S_ISREG(member.mode);
    entries.push_back(BomEntry{
        member.name, member.mode, member.uid, member.gid, static_cast<uint32_t>(member.mtime),
        file ? static_cast<uint32_t>(member.data.size()) : 0, file ? posix_cksum(member.data) : 0});
  }
  return entries;
}

}  // namespace veltra::package
