#include "machine/fingerprint.hpp"

#include <gtest/gtest.h>

namespace veltra {
namespace {

MachineInfo example() {
  MachineInfo info;
  info.hostname = "mac-01";
  info.os_version = "14.5\n";
  info.cpu_count = 8;
  info.device_id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  info.ip = "192.168.1.20";
  info.mac = "a4:83:e7:12:34:56";
  return info;
}

TEST(Fingerprint, WorkedExample) {
  const MachineInfo info = example();
  EXPECT_EQ(fingerprint_input(info), "mac-01|14.5\n|8|0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
  // 6 + 5 + 1 + 36 bytes of values and three separators make 51; the line break after 14.5 is
  // counted.
  EXPECT_EQ(fingerprint_input(info).size(), 51u);
  EXPECT_EQ(fingerprint(info), "8b94fa7f3830a6bb8f42871dd37cfdc02accd5e587c2033ae5b5a5b122a63ee9");
}

// Only the host name is set: the 1 is cpu_count's default, and the empty values keep their
// separators.
TEST(Fingerprint, EveryFallbackHashesElevenBytes) {
  MachineInfo info;
  info.hostname = "unknown";
  EXPECT_EQ(fingerprint_input(info), "unknown||1|");
  // SHA-256 of "unknown||1|", as sha256sum computes it.
  EXPECT_EQ(fingerprint(info), "3294b735bb41773d4792334e621c6d983b72925ad3d1bfd93a6baf0629ad0e1b");
}

TEST(Fingerprint, IgnoresNetworkButNotTheOtherValues) {
  const std::string base = fingerprint(example());
  MachineInfo moved = example();
  moved.ip = "10.0.0.1";
  moved.mac = "";
  EXPECT_EQ(fingerprint(moved), base);

  MachineInfo renamed = example();
  renamed.hostname = "mac-02";
  MachineInfo trimmed = example();
  trimmed.os_version = "14.5";
  MachineInfo more_cores = example();
  more_cores.cpu_count = 10;
  for (const MachineInfo& other : {renamed, trimmed, more_cores}) {
    EXPECT_NE(fingerprint(other), base);
    EXPECT_EQ(fingerprint(other).find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Hex, TwoLowerCaseDigitsPerByte) {
  EXPECT_EQ(lower_hex(""), "");
  EXPECT_EQ(lower_hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
}

}  // namespace
}  // namespace veltra
