#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "support/reader_errors.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using namespace std::string_view_literals;
using test::repeated;

struct ErrorCase {
  // A view, so that a text may contain a zero byte. Such literals need the sv suffix, because
  // conversion from a plain literal would stop at the first zero.
  std::string_view text;
  std::string_view message;
};

// Sets of paths for read_json_members: building less must never change how a
// document reads. Keys of the documents below ("a", "k", "data") lie on some
// of them, so members are built, left out and cut short along the way.
const std::vector<std::vector<JsonPath>> kPathSets = {
    {},
    {{"a"}},
    {{"a", "a"}, {"k"}},
    {{"data", "task", "id"}, {"data", "task", "type"}},
};

// read_json_members() with each set of paths, and the string limits 0 and 3,
// must fail exactly as read_json() does, or succeed where it succeeds.
void expect_same_outcome_when_selective(std::string_view text, const Result<Json>& whole) {
  // Between them the sets keep nothing, a scalar or nested members, and limit 0 leaves no room for
  // a kept string while 3 cuts longer ones. None of this may move an error, since text that is
  // passed over still has to be checked.
  for (const std::vector<JsonPath>& paths : kPathSets) {
    for (const std::size_t limit : {std::size_t{0}, std::size_t{3}}) {
      const Result<Json> part = read_json_members(text, paths, limit);
      // A failed ASSERT leaves only this helper; the calling test goes on with its next case.
      ASSERT_EQ(part.ok(), whole.ok()) << paths.size() << " paths";
      if (!whole.ok()) {
        EXPECT_EQ(part.error(), whole.error()) << paths.size() << " paths";
      }
    }
  }
}

// Every description the reader has, each with the position it must report.
TEST(ReadJson, RejectsMalformedDocumentsWithDescriptionAndPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \t\r\n ", "EOF while parsing a value at line 2 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1 ", "EOF while parsing a list at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"ab\xE4\xB8", "EOF while parsing a string at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1}", "expected `,` or `]` at line 1 column 3"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"trux", "expected ident at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      {"<html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"// note\n{}", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"'a'", "expected value at line 1 column 1"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\U0041\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e308999999999999999999]", "number out of range at line 1 column 27"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\xC0\xAF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xE4\xB8x\"", "invalid unicode code point at line 1 column 3"},
      {"\"\\uDC00\"", "invalid unicode code point at line 1 column 7"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"\n\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"\"\0\""sv,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,b:2}", "key must be a string at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,\n ]", "trailing comma at line 2 column 2"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[]]", "trailing characters at line 1 column 3"},
      {"{}\0"sv, "trailing characters at line 1 column 3"},
      {"{}\n/* c */", "trailing characters at line 2 column 1"},
      {"1x", "trailing characters at line 1 column 2"},
      {"\"a\"\r\n\xEF\xBB\xBF", "trailing characters at line 2 column 1"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(std::string(c.text)));
    const Result<Json> result = read_json(c.text);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(test::is_json_reader_error(result.error()));
    expect_same_outcome_when_selective(c.text, result);
  }
}

TEST(ReadJson, TellsItsOwnErrorsFromOtherTexts) {
  for (const std::string_view text : {
           "expected value at line 1",
           "expected value at line 1 column ",
           "expected value at line x column 1",
           "expected value at line 1 column 1 and more",
           "expected a value at line 1 column 1",
           "Expected value at line 1 column 1",
           "recursion limit exceeded",
           "",
       }) {
    EXPECT_FALSE(test::is_json_reader_error(text)) << text;
  }
}

struct ValueCase {
  std::string_view text;
  Json expected;
};

// The kind a value is held as matters as much as the value: Json compares
// 1, 1u and 1.0 as equal, so the type is checked on its own.
TEST(ReadJson, ReadsValuesKeepingTheNumberKind) {
  // The long integers sit on the edges of the 64-bit types. 18446744073709551615 is the largest
  // unsigned value and stays an integer, while one more becomes a double; the same happens just
  // below -9223372036854775808. "-0" is an integer zero without a sign, but "-0.0" is a double
  // that keeps it. The last two cases show that a repeated key takes its later value, even one of
  // another type.
  const ValueCase cases[] = {
      {"0", Json(uint64_t{0})},
      {"42", Json(uint64_t{42})},
      {"18446744073709551615", Json(std::numeric_limits<uint64_t>::max())},
      {"18446744073709551616", Json(18446744073709551616.0)},
      {"-1", Json(int64_t{-1})},
      {"-0", Json(int64_t{0})},
      {"-9223372036854775808", Json(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", Json(-9223372036854775809.0)},
      {"1.5", Json(1.5)},
      {"0.1", Json(0.1)},
      {"-0.0", Json(-0.0)},
      {"1e2", Json(100.0)},
      {"1E+2", Json(100.0)},
      {"25e-1", Json(2.5)},
      {"2.2250738585072014e-308", Json(2.2250738585072014e-308)},
      {"1.7976931348623157e308", Json(std::numeric_limits<double>::max())},
      {"4.9406564584124654e-324", Json(std::numeric_limits<double>::denorm_min())},
      {"1e-400", Json(0.0)},
      {"123456789012345678901234567890", Json(1.2345678901234568e29)},
      {"true", Json(true)},
      {"false", Json(false)},
      {"null", Json(nullptr)},
      {" \t\r\n[] \t\r\n", Json::array()},
      {"{}", Json::object()},
      {"[1, -1, 1.0, \"x\", [], {}]",
       Json::array({1u, -1, 1.0, "x", Json::array(), Json::object()})},
      {"{\"a\":{\"b\":[null,true]}}", Json{{"a", {{"b", {nullptr, true}}}}}},
      {"{\"a\":1,\"b\":2,\"a\":3}", Json{{"a", 3u}, {"b", 2u}}},
      {"{\"a\":{\"x\":1},\"a\":[]}", Json{{"a", Json::array()}}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.text);
    const Result<Json> result = read_json(c.text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->type(), c.expected.type());
    EXPECT_EQ(result.value(), c.expected);
    // 0.0 and -0.0 compare equal, so the sign of a double is compared separately.
    if (c.expected.is_number_float()) {
      EXPECT_EQ(std::signbit(result->get<double>()), std::signbit(c.expected.get<double>()));
    }
  }
}

// The table above checks the type of the outermost value only, and an array of 1 would equal an
// array of 1.0; here the elements themselves are examined.
TEST(ReadJson, NestedValuesKeepTheirNumberKinds) {
  const Result<Json> result = read_json(R"({"n":[7,-7,7.0]})");
  ASSERT_TRUE(result.ok()) << result.error();
  const Json& n = result->at("n");
  EXPECT_TRUE(n[0].is_number_unsigned());
  // is_number_integer() is true for unsigned values as well, so the signed kind takes both
  // conditions.
  EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float());
}

struct RangeCase {
  // Owned, unlike the views in the other tables, because these texts are joined at run time.
  std::string text;
  double expected;  // unused when out of range
  bool out_of_range;
};

// A double cannot hold the number: too large is an error, too small is zero.
// The decimal exponent may lie in the digits as much as in the exponent.
TEST(ReadJson, TellsTooLargeNumbersFromTooSmallOnes) {
  const std::string zeros = repeated("0", 400);
  // With 400 zeros, "1" and the zeros make 10^400, beyond the double range of about 1.8 * 10^308,
  // yet "e-500" brings it back to 10^-100. In the other direction, "0." with the zeros and "1" is
  // 10^-401, which becomes zero, and "e500" lifts it to 10^99. Digits and exponent must therefore
  // be weighed together before a number is refused. The exponents of more than twenty digits do
  // not fit a 64-bit integer and must still count as huge, not wrap round.
  const RangeCase cases[] = {
      {"1" + zeros, 0, true},
      {"-1" + zeros + ".5", 0, true},
      {"1" + zeros + "e-500", 1e-100, false},
      {"0." + zeros + "1", 0.0, false},
      {"-0." + zeros + "1", -0.0, false},
      {"0." + zeros + "1e500", 1e99, false},
      {"0." + zeros + "1e-99999999999999999999999", 0.0, false},
      {"1e99999999999999999999999", 0, true},
      {"-1E+99999999999999999999999", 0, true},
      {"123e-999999999999999999999999999999999", 0.0, false},
      {"1.7976931348623159e308", 0, true},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.text);
    const Result<Json> result = read_json(c.text);
    if (c.out_of_range) {
      ASSERT_FALSE(result.ok());
      // The number is the whole text on a single line, so its last byte, where the error is
      // reported, is at the column equal to the length.
      EXPECT_EQ(result.error(),
                "number out of range at line 1 column " + std::to_string(c.text.size()));
    } else {
      ASSERT_TRUE(result.ok()) << result.error();
      ASSERT_TRUE(result->is_number_float());
      EXPECT_EQ(result->get<double>(), c.expected);
      // A number too small to hold still keeps its sign: the negative case must give -0.0.
      EXPECT_EQ(std::signbit(result->get<double>()), std::signbit(c.expected));
    }
  }
}

struct StringCase {
  std::string_view text;
  std::string_view expected;  // UTF-8 bytes
};

TEST(ReadJson, DecodesEscapesAndKeepsUtf8) {
  // A surrogate pair joins into one character: D83D and DE00 give 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600, four bytes in UTF-8. DBFF with DFFF gives U+10FFFF, the highest code point. An
  // escaped zero is kept as a byte of the string, and a raw 0x7F is accepted because only bytes
  // below 0x20 are refused.
  const StringCase cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4E2D")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\u0000")", "\0"sv},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\udbff\udfff")", "\xF4\x8F\xBF\xBF"},
      {R"("\uFFFF")", "\xEF\xBF\xBF"},
      {"\"\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80\"", "\xE4\xB8\xAD\xE6\x96\x87\xF0\x9F\x98\x80"},
      {"\"\x7F\"", "\x7F"},
      {"\"a/b\"", "a/b"},
      {R"("")", ""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.text);
    const Result<Json> result = read_json(c.text);
    ASSERT_TRUE(result.ok()) << result.error();
    // Stops the test on another type, for which get<std::string>() would throw.
    ASSERT_TRUE(result->is_string());
    EXPECT_EQ(result->get<std::string>(), c.expected);
  }
}

TEST(ReadJson, DecodesEscapesInKeys) {
  // Both keys decode to a, b and a line feed, so they are one key given twice and the later value
  // 2 remains. Comparing the keys before decoding would leave two members.
  const Result<Json> result = read_json(R"({"\u0061b\n":1,"ab\n":2})");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), (Json{{"ab\n", 2u}}));
}

struct NestingCase {
  std::string name;
  std::string text;
  std::string error;  // empty when the document must be read
};

// 127 levels are read; the 128th opening bracket is refused, so that even a
// document nested a million levels deep cannot exhaust the stack.
TEST(ReadJson, LimitsNestingDepth) {
  // Each "{\"a\":" is five bytes, so the 128th brace stands at column 127 * 5 + 1 = 636. In the
  // mixed case six bytes open two levels: 63 pairs take 378 bytes and 126 levels, the next bracket
  // is level 127 at column 379, and the brace at 380 is refused. The unclosed texts report the
  // limit and not an early end, because the reader stops at the bracket itself.
  const NestingCase cases[] = {
      {"127 arrays", repeated("[", 127) + repeated("]", 127), ""},
      {"127 objects", repeated("{\"a\":", 127) + "1" + repeated("}", 127), ""},
      {"128 arrays", repeated("[", 128), "recursion limit exceeded at line 1 column 128"},
      {"128 arrays closed", repeated("[", 128) + repeated("]", 128),
       "recursion limit exceeded at line 1 column 128"},
      {"128 objects", repeated("{\"a\":", 128) + "1" + repeated("}", 128),
       "recursion limit exceeded at line 1 column 636"},
      {"mixed, 128th is an object", repeated("[{\"k\":", 64),
       "recursion limit exceeded at line 1 column 380"},
      {"a million arrays", repeated("[", 1000000) + repeated("]", 1000000),
       "recursion limit exceeded at line 1 column 128"},
      {"a million objects", repeated("{\"a\":", 1000000),
       "recursion limit exceeded at line 1 column 636"},
  };
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Json> result = read_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
    // The selective reader needs the same limit in the parts it leaves out, or a deep document off
    // the paths could still exhaust the stack.
    expect_same_outcome_when_selective(c.text, result);
  }
}

TEST(ReadJson, DepthIsNotWidth) {
  // The text has 20,002 opening brackets but is nowhere deeper than three levels. A reader that
  // counted brackets without stepping back at each closing one would refuse it. The 10,000
  // repeated elements and the final "[]" make the 10,001 expected below.
  const std::string wide = "[" + repeated("[[]],", 10000) + "[]]";
  const Result<Json> result = read_json(wide);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->size(), 10001u);
}

TEST(ReadJson, CountsCarriageReturnsAsColumnsAndLineFeedsAsLines) {
  const Result<Json> result = read_json("{\r\n\"a\":\r\n  1,\r\n  x}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "key must be a string at line 4 column 3");
}

struct MembersCase {
  const char* name;
  std::string text;
  std::string kept;  // the result, written compactly
};

// What read_json_members() builds of valid documents for the paths a.b, a.c
// and d, with kept strings cut at 4 bytes.
TEST(ReadJsonMembers, BuildsOnlyTheMembersOnThePaths) {
  // Paths start at the root and match whole decoded keys, so "bb" and an "a" inside "x" are passed
  // over. A later value for a key also removes what was kept before: after "b":1 and "b":[2]
  // nothing remains of b, since the full document would hold the array. The limit counts bytes:
  // "abcdef" becomes "abcd", "ab" keeps one of its two 2-byte characters, and a 4-byte character
  // leaves no room for the x.
  const MembersCase cases[] = {
      {"members on the paths", R"({"a":{"b":1,"c":"x","z":2},"d":true,"e":[1]})",
       R"({"a":{"b":1,"c":"x"},"d":true})"},
      {"scalars of every kind", R"({"a":{"b":null,"c":-2.5},"d":18446744073709551615})",
       R"({"a":{"b":null,"c":-2.5},"d":18446744073709551615})"},
      {"containers at the end of a path are left out", R"({"a":{"b":[1],"c":{"x":1}},"d":{}})",
       R"({"a":{}})"},
      {"a scalar where a path goes on is left out", R"({"a":7,"d":1})", R"({"d":1})"},
      {"the last of a key given twice wins", R"({"a":{"b":1,"b":2},"d":1,"d":false})",
       R"({"a":{"b":2},"d":false})"},
      {"a later container replaces a kept scalar", R"({"a":{"b":1,"b":[2]},"d":1,"d":[]})",
       R"({"a":{}})"},
      {"a later object replaces a kept one", R"({"a":{"b":1},"a":{"c":"y"}})",
       R"({"a":{"c":"y"}})"},
      {"escaped keys match", R"({"\u0061":{"\u0062":3}})", R"({"a":{"b":3}})"},
      {"longer keys match nothing", R"({"a":{"bb":1,"b\u00e9":2,"b\ud83d\ude00":3}})",
       R"({"a":{}})"},
      {"kept strings keep whole characters within the limit",
       R"({"a":{"b":"abcdef","c":"ab\u00e9\u00e9"},"d":"\ud83d\ude00x"})",
       "{\"a\":{\"b\":\"abcd\",\"c\":\"ab\xC3\xA9\"},\"d\":\"\xF0\x9F\x98\x80\"}"},
      {"a top-level array is not kept", R"([{"a":{"b":1}}])", "null"},
      {"a top-level scalar is not kept", "\"d\"", "null"},
      {"nothing on the paths", R"({"x":{"a":{"b":1}}})", "{}"},
  };
  const std::vector<JsonPath> paths = {{"a", "b"}, {"a", "c"}, {"d"}};
  for (const MembersCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Json> result = read_json_members(c.text, paths, 4);
    ASSERT_TRUE(result.ok()) << result.error();
    // Comparing the written text also tells a 2 from a 2.0, which compare equal as values.
    EXPECT_EQ(write_json(result.value()), c.kept);
  }
}

TEST(WriteJson, OutputReadsBackEqualWithMembersInByteOrder) {
  // The members are given out of order on purpose. By byte value Z (5A) comes before a (61) and b
  // (62), and the non-ASCII key, starting with C3, comes last.
  const std::string text =
      "{\"b\":[1,-2,2.5,1e300,\"\xC3\xA9\\n\\u0001\"],\"\xC3\xA9\":null,\"Z\":true,\"a\":{}}";
  const Result<Json> first = read_json(text);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string written = write_json(first.value());
  // The exact text fixes the writer's form: no spaces, 1e300 written as 1e+300, non-ASCII
  // characters left as UTF-8 and control characters escaped.
  EXPECT_EQ(
      written,
      "{\"Z\":true,\"a\":{},\"b\":[1,-2,2.5,1e+300,\"\xC3\xA9\\n\\u0001\"],\"\xC3\xA9\":null}");
  const Result<Json> second = read_json(written);
  ASSERT_TRUE(second.ok()) << second.error();
  // Equality after the second reading shows that the reordering and the new number form changed no
  // value.
  EXPECT_EQ(second.value(), first.value());
}

}  // namespace
}  // namespace veltra
