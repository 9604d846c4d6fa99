/*
 * Tests read_odc and without_device_numbers on cpio archives built in memory. member() lays out
 * one header, name and data, with field() for the numbers, and the tests join such members with
 * kTrailer into a whole archive. Damaged copies come from changing single bytes or cutting the
 * end, so the offsets used rest on member()'s layout: a 76-byte header, the name with its NUL,
 * then the data.
 */
#include "package/odc.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace veltra::package {
namespace {

std::string field(uint64_t value, int width) {
  // The width only pads: a value with more digits comes out longer and would shift the fields
  // after it. 32 bytes hold even the 22 octal digits of the largest uint64_t.
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", width, static_cast<unsigned long long>(value));
  return text;
}

// One odc member as a writer lays it out, device 0o1234.
std::string member(const std::string& name, uint32_t mode, const std::string& data,
                   uint32_t uid = 0, uint32_t gid = 0, uint64_t mtime = 1700000000) {
  return "070707" + field(01234, 6) + field(7, 6) + field(mode, 6) + field(uid, 6) + field(gid, 6) +
         field(1, 6) + field(0, 6) + field(mtime, 11) + field(name.size() + 1, 6) +
         field(data.size(), 11) + name + '\0' + data;
}

const std::string kTrailer = member("TRAILER!!!", 0, "");

TEST(Odc, ReadsEveryMemberWithItsHeaderAndData) {
  const std::string archive =
      member(".", 040755, "") + member("./Library/Application Support", 040755, "", 0, 80) +
      member("./Library/a.plist", 0100644, "<plist/>\n", 501, 20, 42) + kTrailer;
  const auto entries = read_odc(archive);
  ASSERT_TRUE(entries.ok()) << entries.error();
  // The trailer ends the archive and is not returned as an entry.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries.value()[0].name, ".");
  EXPECT_EQ(entries.value()[1].name, "./Library/Application Support");
  EXPECT_EQ(entries.value()[1].gid, 80u);
  const OdcEntry& file = entries.value()[2];
  EXPECT_EQ(file.mode, 0100644u);
  EXPECT_EQ(file.uid, 501u);
  EXPECT_EQ(file.gid, 20u);
  EXPECT_EQ(file.nlink, 1u);
  EXPECT_EQ(file.mtime, 42u);
  EXPECT_EQ(file.data, "<plist/>\n");
}

TEST(Odc, RefusesWhatIsNotAWholeArchive) {
  // 76 + 4 + 3 = 83 bytes, so without a trailer the next header is missed at byte 83.
  const std::string good = member("./a", 0100644, "abc");
  std::string not_octal = good;
  not_octal[20] = '9';  // inside the mode
  std::string unterminated = good;
  unterminated[76 + 3] = 'x';  // the NUL after "./a"
  const struct {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"empty", "", "entry at byte 0: truncated header"},
      {"another cpio format", "070701" + good.substr(6) + kTrailer, "not an odc header"},
      {"a field that is not octal", not_octal + kTrailer, "not octal"},
      {"a name without its NUL", unterminated + kTrailer, "NUL-terminated"},
      {"data past the end", good.substr(0, good.size() - 1), "runs past the end"},
      {"no trailer", good, "entry at byte 83: truncated header"},
  };
  for (const auto& c : cases) {
    const auto entries = read_odc(c.archive);
    ASSERT_FALSE(entries.ok()) << c.what;
    EXPECT_NE(entries.error().find(c.error), std::string::npos)
        << c.what << ": " << entries.error();
  }
}

TEST(Odc, ClearsTheDeviceNumbersAndNothingElse) {
  const std::string archive =
      member(".", 040755, "") + member("./a", 0100755, "#!/bin/sh\n") + kTrailer;
  const auto cleared = without_device_numbers(archive);
  ASSERT_TRUE(cleared.ok()) << cleared.error();
  ASSERT_EQ(cleared->size(), archive.size());
  std::string expected = archive;
  // The headers start at 0, at 78 (76 + 2) and at 168 (78 + 76 + 4 + 10); the device is the six
  // digits after each magic.
  for (const size_t at :
       {size_t{0}, member(".", 040755, "").size(), archive.size() - kTrailer.size()}) {
    ASSERT_EQ(expected.substr(at + 6, 6), "001234");
    expected.replace(at + 6, 6, "000000");
  }
  EXPECT_EQ(cleared.value(), expected);
  // Five bytes less cut into the trailer's name, and a broken archive is refused, not passed
  // through.
  EXPECT_FALSE(without_device_numbers(archive.substr(0, archive.size() - 5)).ok());
}

}  // namespace
}  // namespace veltra::package
