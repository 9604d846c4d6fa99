/*
 * Checks the bill of materials that write_bom() produces by decoding its bytes with a separate
 * reader and comparing every entry with the input. The reader follows the file's own links: the
 * header gives the block index and the variables, the variable "Paths" leads to a tree block, and
 * that to a leaf listing the entries. The other tests cover the checksum, the layout of the
 * blocks, refused lists and the step from archive members to entries.
 */
#include "package/bom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace veltra::package {
namespace {

// A reader of its own, from the published layout, so that the writer is not
// checked against itself.
class BomReader {
 public:
  explicit BomReader(std::string bytes) : bytes_(std::move(bytes)) {}

  // Numbers are stored with the highest byte first. The cast to unsigned char keeps bytes from
  // 0x80 up from being sign-extended, and at() throws if the offset is outside the file.
  uint32_t u32(size_t at) const {
    EXPECT_LE(at + 4, bytes_.size());
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
      value = value << 8 | static_cast<unsigned char>(bytes_.at(at + i));
    return value;
  }
  uint16_t u16(size_t at) const {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes_.at(at)) << 8 |
                                 static_cast<unsigned char>(bytes_.at(at + 1)));
  }

  /// Offset and length of block `index`.
  std::pair<size_t, size_t> block(uint32_t index) const {
    // The header holds the index's offset at byte 16. The index is a count, then 8 bytes for each
    // block, its offset and its length: block 2 is described at table + 20.
    const size_t table = u32(16);
    EXPECT_LT(index, u32(table)) << "block " << index << " is not in the index";
    return {u32(table + 4 + 8 * index), u32(table + 8 + 8 * index)};
  }

  // After the count, each variable is a 4-byte block number, one byte for the name's length and
  // the name with no terminator. "Paths" thus takes 4 + 1 + 5 = 10 bytes.
  std::map<std::string, uint32_t> variables() const {
    std::map<std::string, uint32_t> found;
    size_t at = u32(24);
    const uint32_t count = u32(at);
    at += 4;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t index = u32(at);
      const size_t length = static_cast<unsigned char>(bytes_.at(at + 4));
      found[bytes_.substr(at + 5, length)] = index;
      at += 5 + length;
    }
    return found;
  }

  struct Path {
    std::string path;
    uint32_t id, type, mode, uid, gid, mtime, size, checksum;
  };

  /// The entries of the Paths tree's leaf, with full paths rebuilt from the
  /// parent ids.
  std::vector<Path> paths() const {
    // at() throws when the variable is absent, which ends the test rather than reading from a
    // wrong offset.
    const size_t tree = block(variables().at("Paths")).first;
    EXPECT_EQ(bytes_.substr(tree, 4), "tree");
    const size_t leaf = block(u32(tree + 8)).first;
    EXPECT_EQ(u16(leaf), 1) << "not a leaf";
    std::map<uint32_t, std::string> by_id;
    std::vector<Path> found;
    // The entries start at byte 12 of the leaf, 8 bytes each: the block number of the value, then
    // that of the key.
    for (uint16_t i = 0; i < u16(leaf + 2); ++i) {
      const size_t value = block(u32(leaf + 12 + 8 * i)).first;
      const size_t key = block(u32(leaf + 16 + 8 * i)).first;
      const uint32_t parent = u32(key);
      // The key is the parent's id in 4 bytes, then the name up to a zero byte.
      const std::string name = bytes_.c_str() + key + 4;
      // Parent 0 marks the root. Any other parent must have been read already, or by_id.at()
      // throws, so this also checks that folders precede their contents.
      const std::string path = parent == 0 ? name : by_id.at(parent) + "/" + name;
      const size_t info = block(u32(value + 4)).first;
      // The fields are packed without alignment: the type is one byte at 0, the mode two bytes at
      // 4, and the checksum starts at the odd offset 23.
      found.push_back(Path{path, u32(value), static_cast<unsigned char>(bytes_[info]),
                           u16(info + 4), u32(info + 6), u32(info + 10), u32(info + 14),
                           u32(info + 18), u32(info + 23)});
      by_id[found.back().id] = path;
    }
    EXPECT_EQ(u32(tree + 16), found.size()) << "the tree's count";
    return found;
  }

 private:
  std::string bytes_;
};

// Listed in the order the file must have. "./Library-x" comes last although '-' sorts before '/':
// a plain comparison of whole paths would put it ahead of "./Library/Application Support". The
// agent's size and checksum are those of "hello\n", and 4294967295 is the checksum of no bytes.
std::vector<BomEntry> payload() {
  return {
      {".", 040755, 0, 0, 1700000000, 0, 0},
      {"./Library", 040755, 0, 0, 1700000000, 0, 0},
      {"./Library/Application Support", 040755, 0, 80, 1700000000, 0, 0},
      {"./Library/Application Support/VeltraLite", 040755, 0, 0, 1700000000, 0, 0},
      {"./Library/Application Support/VeltraLite/veltra-agent", 0100755, 0, 0, 1700000000, 6,
       3015617425},
      {"./Library/LaunchAgents", 040755, 0, 0, 1700000000, 0, 0},
      {"./Library/LaunchAgents/com.veltra.agent.plist", 0100644, 0, 0, 1700000000, 0, 4294967295},
      {"./Library-x", 040700, 0, 0, 1, 0, 0},
  };
}

TEST(Bom, PosixCksumAgreesWithTheCommand) {
  // Values printed by `cksum`.
  std::string kilobyte;
  // Holds every byte value four times, so bytes above 127 are covered as well.
  for (int i = 0; i < 1024; ++i) kilobyte += static_cast<char>(i % 256);
  EXPECT_EQ(posix_cksum(""), 4294967295u);
  EXPECT_EQ(posix_cksum("hello\n"), 3015617425u);
  EXPECT_EQ(posix_cksum(kilobyte), 2721443265u);
}

TEST(Bom, ListsEveryPathInTreeOrderWithItsAttributes) {
  auto shuffled = payload();
  // The fixed seed gives the same shuffle in each run of a given build, so a failure can be
  // repeated.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  const auto bom = write_bom(shuffled);
  ASSERT_TRUE(bom.ok()) << bom.error();
  ASSERT_EQ(bom->substr(0, 8), "BOMStore");
  const BomReader reader(bom.value());
  EXPECT_EQ(reader.u32(8), 1u) << "version";

  const auto variables = reader.variables();
  for (const char* name : {"BomInfo", "Paths", "HLIndex", "VIndex", "Size64"}) {
    EXPECT_TRUE(variables.count(name)) << name;
  }
  const size_t info = reader.block(variables.at("BomInfo")).first;
  EXPECT_EQ(reader.u32(info + 4), payload().size()) << "BomInfo's number of paths";

  const auto paths = reader.paths();
  const auto expected = payload();
  // Stops here on a mismatch, since the loop below uses the same index for both lists.
  ASSERT_EQ(paths.size(), expected.size());
  // Folders come before what they hold; "./Library-x" after all of ./Library.
  for (size_t i = 0; i < paths.size(); ++i) {
    const BomEntry& want = expected[i];
    const auto& got = paths[i];
    SCOPED_TRACE(want.path);
    EXPECT_EQ(got.path, want.path);
    // Ids count up from 1 in file order, which leaves 0 free to mean "no parent".
    EXPECT_EQ(got.id, i + 1);
    // The mask keeps the file type bits: 040755 gives 040000, a folder, type 2; 0100755 gives
    // 0100000, a regular file, type 1.
    EXPECT_EQ(got.type, (want.mode & 0170000) == 040000 ? 2u : 1u);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.uid, want.uid);
    EXPECT_EQ(got.gid, want.gid);
    EXPECT_EQ(got.mtime, want.mtime);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.checksum, want.checksum);
  }
  // The same paths in another order give the same bytes.
  EXPECT_EQ(write_bom(payload()).value(), bom.value());
}

TEST(Bom, BlocksLieInsideTheFileAndApart) {
  const std::string bom = write_bom(payload()).value();
  const BomReader reader(bom);
  const size_t table = reader.u32(16);
  const uint32_t count = reader.u32(table);
  EXPECT_EQ(reader.u32(12), count - 1) << "blocks in the header, block 0 not counted";
  // The 512-byte header, the variables and the index are not blocks themselves, so their spans are
  // added by hand.
  std::vector<std::pair<size_t, size_t>> spans = {
      {0, 512}, {reader.u32(24), reader.u32(28)}, {table, reader.u32(20)}};
  EXPECT_EQ(reader.block(0), (std::pair<size_t, size_t>{0, 0}));
  // Starts at 1 because block 0 is the empty one, with offset and length 0, and would seem to
  // overlap the header.
  for (uint32_t index = 1; index < count; ++index) spans.push_back(reader.block(index));
  std::sort(spans.begin(), spans.end());
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_LE(spans[i].first + spans[i].second, bom.size());
    if (i > 0) {
      // After sorting by offset, comparing each span with the one before it is enough to find any
      // overlap.
      EXPECT_LE(spans[i - 1].first + spans[i - 1].second, spans[i].first);
    }
  }
}

TEST(Bom, RefusesAListThatIsNotATree) {
  // Adds one bad entry to a list that is otherwise accepted, so the error can only come from that
  // entry.
  const auto with = [](BomEntry extra) {
    auto entries = payload();
    entries.push_back(extra);
    return entries;
  };
  auto no_root = payload();
  no_root.erase(no_root.begin());
  // The root and kBomMaxPaths files make 511 paths, one more than the limit of 510.
  std::vector<BomEntry> too_many = {payload()[0]};
  for (size_t i = 0; i < kBomMaxPaths; ++i)
    too_many.push_back({"./f" + std::to_string(i), 0100644});
  const struct {
    const char* what;
    std::vector<BomEntry> entries;
    const char* error;
  } cases[] = {
      {"no root", no_root, "the folder holding \"./Library\" is not listed"},
      {"a missing folder", with({"./Users/x", 0100644}), "the folder holding \"./Users/x\""},
      {"a path twice", with({"./Library", 040755}), "\"./Library\" is listed twice"},
      {"not below ./", with({"Library/y", 0100644}), "\"Library/y\" is not"},
      {"a trailing slash", with({"./Library/", 040755}), "\"./Library/\" is not"},
      {"an absolute path", with({"/etc", 040755}), "\"/etc\" is not"},
      {"a symbolic link", with({"./Library/l", 0120777}), "neither a regular file nor a folder"},
      {"more than a leaf holds", too_many, "511 paths, more than the 510"},
  };
  for (const auto& c : cases) {
    const auto bom = write_bom(c.entries);
    ASSERT_FALSE(bom.ok()) << c.what;
    // Only a part of the message is looked for, so its remaining wording may change.
    EXPECT_NE(bom.error().find(c.error), std::string::npos) << c.what << ": " << bom.error();
  }
}

// A folder gets checksum 0, not 4294967295, the value posix_cksum() gives for empty content. The
// file's size and checksum are worked out from its 6 bytes of data.
TEST(Bom, TakesSizesAndChecksumsFromThePayload) {
  const std::vector<OdcEntry> members = {
      {".", 040755, 0, 0, 2, 5, ""},
      {"./tool", 0100755, 0, 0, 1, 5, "hello\n"},
  };
  const auto entries = bom_entries(members);
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries.value()[0].size, 0u);
  EXPECT_EQ(entries.value()[0].checksum, 0u);
  EXPECT_EQ(entries.value()[1].size, 6u);
  EXPECT_EQ(entries.value()[1].checksum, 3015617425u);
  EXPECT_EQ(entries.value()[1].mtime, 5u);
}

}  // namespace
}  // namespace veltra::package
