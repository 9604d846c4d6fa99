#include "base/text.hpp"

#include <gtest/gtest.h>

namespace veltra {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::string fffd = "\xEF\xBF\xBD";
  const DecodeCase cases[] = {
      {"well-formed stays", "mac-01 \xE4\xB8\xAD\xF0\x9F\x98\x80",
       "mac-01 \xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80z", "a" + fffd + "z"},
      {"truncated 3-byte", "a\xE4\xB8z", "a" + fffd + "z"},
      {"truncated at end", "a\xF0\x9F\x98", "a" + fffd},
      {"two bad leads", "\xC0\xC1", fffd + fffd},
      {"overlong E0", "\xE0\x80\x80", fffd + fffd + fffd},
      {"surrogate ED A0", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"F5 lead", "\xF5", fffd},
      {"good lead, bad second",
       "\xE4"
       "A",
       fffd + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected) << c.name;
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnBothEnds) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" \t\n\v\f\r14.5\r\n", "14.5"},
      {"\xC2\x85\xC2\xA0x y\xE3\x80\x80", "x y"},  // U+0085, U+00A0, U+3000
      {"\xE2\x80\xA8value\xE2\x80\xA9", "value"},  // U+2028, U+2029
      {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},        // U+200B is not White_Space
      {"   ", ""},
      {"", ""},
      {"\xEF\xBF\xBD ", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(SplitLines, CutsAtLineFeedsKeepingALastUnterminatedLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_lines("a\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\rb\n\n"), (Lines{"a\rb", ""}));
  EXPECT_EQ(split_lines("\n"), Lines{""});
  EXPECT_EQ(split_lines("x\r"), Lines{"x\r"});
}

}  // namespace
}  // namespace veltra
