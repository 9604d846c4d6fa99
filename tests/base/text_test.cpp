#include "base/text.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::repeated;

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// Bytes that could still begin a valid character share one U+FFFD, so E4 B8 before z gives a
// single mark. After E0 the byte 80 is already out of range, so E0 80 80 gives three.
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
    // Input is valid exactly when decoding leaves it unchanged, so the expected text also supplies
    // this verdict.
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

TEST(EscapeForLog, WritesWhatBreaksHidesOrReordersALineAsEscapes) {
  // The control row passes its length, 8, because its leading zero byte would otherwise end the
  // string at once. The neighbours row holds code points just outside the escaped ranges, such as
  // U+202F after U+202E. A lone byte 85 is ill-formed, whereas C2 85 encodes U+0085 and is
  // escaped.
  const DecodeCase cases[] = {
      {"line breaks and tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other C0 controls and DEL", std::string("\x00\x01\x1b[31m\x7f", 8),
       "\\u0000\\u0001\\u001b[31m\\u007f"},
      {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", "\\u0080\\u0085\\u009f"},
      {"line and paragraph separators", "a\xE2\x80\xA8z\xE2\x80\xA9", "a\\u2028z\\u2029"},
      {"bidirectional marks", "\xD8\x9C\xE2\x80\x8E\xE2\x80\x8F", "\\u061c\\u200e\\u200f"},
      {"bidirectional embeddings and overrides",
       "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"bidirectional isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       "\\u2066\\u2067\\u2068\\u2069"},
      {"neighbours are kept", "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B",
       "\xC2\xA0\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B"},
      {"ordinary text is kept", "探测 café 😀 [Error] \\n", "探测 café 😀 [Error] \\n"},
      {"ill-formed bytes", "a\x85z\xE2\x80", "a\xEF\xBF\xBDz\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_for_log(c.bytes), c.expected) << c.name;
}

TEST(Shorten, CutsOnACharacterBoundaryAndMarksTheCut) {
  const std::string a256(256, 'a');
  // The limit counts bytes and leaves out the mark, so a cut result can reach 259 bytes. In the
  // emoji row 254 + 4 = 258 passes the limit, and the cut falls back to 254.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"short", "probe", "probe"},
      {"exactly the limit", a256, a256},
      {"one byte over", a256 + "b", a256 + "…"},
      // 85 characters are 255 bytes; the 86th would end at byte 258.
      {"three-byte characters", repeated("中", 100), repeated("中", 85) + "…"},
      {"four-byte character across the limit", std::string(254, 'a') + "😀",
       std::string(254, 'a') + "…"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(shorten(c.text, 256), c.expected) << c.name;
}

TEST(SplitLines, CutsAtLineFeedsKeepingALastUnterminatedLine) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\n"), Lines{"a"});
  EXPECT_EQ(split_lines("a\r\nb"), (Lines{"a", "b"}));
  // A carriage return is dropped just when a line feed follows it directly. The final line feed
  // ends the empty second line and does not open a third.
  EXPECT_EQ(split_lines("a\rb\n\n"), (Lines{"a\rb", ""}));
  EXPECT_EQ(split_lines("\n"), Lines{""});
  EXPECT_EQ(split_lines("x\r"), Lines{"x\r"});
}

}  // namespace
}  // namespace veltra
