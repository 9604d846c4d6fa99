#include "http/reply_head.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltra {
namespace {

/// Gives `reader` the `lines`, up to the first one it refuses.
void read_lines(ReplyHeadReader& reader, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Stopping here hides nothing: a refusal leaves a failure text, which the caller expects to be
    // empty.
    if (!reader.take(line)) break;
  }
}

TEST(ReplyHead, TakesTheStatusAndTheHeadersTheClientNeeds) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    long status;
    std::optional<std::string> location;
    std::optional<std::uint64_t> content_length;
  };
  const Case cases[] = {
      {"plain", {"HTTP/1.1 200 OK", "Content-Length: 2", ""}, 200, std::nullopt, 2},
      {"no reason", {"HTTP/1.0 204", ""}, 204, std::nullopt, std::nullopt},
      {"empty reason", {"HTTP/1.1 200 ", ""}, 200, std::nullopt, std::nullopt},
      {"reason with tab and non-ASCII",
       {"HTTP/1.1 200 O\tK \xe4", ""},
       200,
       std::nullopt,
       std::nullopt},
      {"names in any case, blanks trimmed, the first Location kept",
       {"HTTP/1.1 302 Found", "LOCATION: \t/a ", "location: /b", "CONTENT-length:0", ""},
       302,
       "/a",
       0},
      {"equal lengths, written alike or not",
       {"HTTP/1.1 200 OK", "Content-Length: 7", "content-length: 7", "Content-Length: 007", ""},
       200,
       std::nullopt,
       7},
      {"the longest length there is",
       {"HTTP/1.1 200 OK", "Content-Length: 9223372036854775807", ""},
       200,
       std::nullopt,
       9223372036854775807u},
      {"chunked, in any case",
       {"HTTP/1.1 200 OK", "Transfer-Encoding:  Chunked ", ""},
       200,
       std::nullopt,
       std::nullopt},
      {"each reply of its own coding",
       {"HTTP/1.1 100 Continue", "Transfer-Encoding: chunked", "", "HTTP/1.1 200 OK",
        "Transfer-Encoding: chunked", ""},
       200,
       std::nullopt,
       std::nullopt},
      {"an interim reply and its headers are forgotten",
       {"HTTP/1.1 100 Continue", "Location: /early", "Content-Length: 1", "", "HTTP/1.1 201 Made",
        ""},
       201,
       std::nullopt,
       std::nullopt},
      {"trailers after the head count for nothing",
       {"HTTP/1.1 200 OK", "", "Location: /late", "Content-Length: x", ""},
       200,
       std::nullopt,
       std::nullopt},
      {"empty value", {"HTTP/1.1 301 Moved", "Location:", ""}, 301, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply;
    ReplyHeadReader reader(reply);
    read_lines(reader, c.lines);
    EXPECT_EQ(reader.failure(), "");
    EXPECT_TRUE(reader.done());
    EXPECT_FALSE(reader.expects_status_line());
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.location, c.location);
    // The length the reader holds is the one a later Content-Length of the
    // same head must agree with; with none held, any later one is taken.
    const auto with_later_length = [&c](std::uint64_t length) {
      std::vector<std::string> lines = c.lines;
      lines.insert(lines.end() - 1, "Content-Length: " + std::to_string(length));
      HttpReply later_reply;
      ReplyHeadReader later(later_reply);
      read_lines(later, lines);
      return later.failure().empty();
    };
    if (c.content_length) {
      EXPECT_TRUE(with_later_length(*c.content_length));
      EXPECT_FALSE(with_later_length(*c.content_length == 0 ? 1 : *c.content_length - 1));
    } else {
      EXPECT_TRUE(with_later_length(5));
    }
  }
}

TEST(ReplyHead, ABadLineFailsWithItsText) {
  const std::string ok = "HTTP/1.1 200 OK";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"hello"}, "Bad Status: malformed status line: \"hello\""},
      {{"HTTP/1.1 2x0 OK"}, "Bad Status: malformed status line: \"HTTP/1.1 2x0 OK\""},
      {{"HTTP/1.1 20 OK"}, "Bad Status: malformed status line: \"HTTP/1.1 20 OK\""},
      {{"HTTP/7.1 200 OK"}, "Bad Status: malformed status line: \"HTTP/7.1 200 OK\""},
      {{"HTTP/1.1 099 OK"}, "Bad Status: malformed status line: \"HTTP/1.1 099 OK\""},
      {{"HTTP/1.1 200OK"}, "Bad Status: malformed status line: \"HTTP/1.1 200OK\""},
      {{"HTTP/1.x 200 OK"}, "Bad Status: malformed status line: \"HTTP/1.x 200 OK\""},
      {{"HTTP/1.1  200 OK"}, "Bad Status: malformed status line: \"HTTP/1.1  200 OK\""},
      {{"HTTP/1.1 200 O\x01K"}, "Bad Status: malformed status line: \"HTTP/1.1 200 O?K\""},
      {{""}, "Bad Status: malformed status line: \"\""},
      {{"HTTP/1.1 100 Continue", "", "nothing"}, "Bad Status: malformed status line: \"nothing\""},
      {{ok, "No colon here"}, "Bad Header: malformed header line: \"No colon here\""},
      {{ok, "X Bad: 1"}, "Bad Header: malformed header line: \"X Bad: 1\""},
      {{ok, ": no name"}, "Bad Header: malformed header line: \": no name\""},
      {{ok, "Content-Length: abc"}, "Bad Header: malformed header line: \"Content-Length: abc\""},
      {{ok, "Content-Length: -1"}, "Bad Header: malformed header line: \"Content-Length: -1\""},
      {{ok, "Content-Length:"}, "Bad Header: malformed header line: \"Content-Length:\""},
      {{ok, "Content-Length: 1", "content-length: 2"},
       "Bad Header: malformed header line: \"content-length: 2\""},
      // Past 63 bits a length would be dropped, and the body read to the close.
      {{ok, "Content-Length: 9223372036854775808"},
       "Bad Header: malformed header line: \"Content-Length: 9223372036854775808\""},
      {{ok, "Content-Length: 18446744073709551616"},
       "Bad Header: malformed header line: \"Content-Length: 18446744073709551616\""},
      {{ok, "Content-Length: 99999999999999999999999"},
       "Bad Header: malformed header line: \"Content-Length: 99999999999999999999999\""},
      {{ok, "Content-Length: 1, 1"}, "Bad Header: malformed header line: \"Content-Length: 1, 1\""},
      {{ok, "Transfer-Encoding: gzip, chunked"},
       "Bad Header: unsupported transfer encoding: \"Transfer-Encoding: gzip, chunked\""},
      {{ok, "Transfer-Encoding: identity"},
       "Bad Header: unsupported transfer encoding: \"Transfer-Encoding: identity\""},
      {{ok, "Transfer-Encoding: chunked", "Transfer-Encoding: chunked"},
       "Bad Header: unsupported transfer encoding: \"Transfer-Encoding: chunked\""},
      {{ok, "X-A: 1", "  more"}, "Bad Header: malformed header line: \"  more\""},
      {{ok, "X-A: a\x01z"}, "Bad Header: malformed header line: \"X-A: a?z\""},
      {{ok, "X-A: a\x7fz"}, "Bad Header: malformed header line: \"X-A: a?z\""},
      {{ok, "", "bad trailer"}, "Bad Header: malformed header line: \"bad trailer\""},
      // A quoted line is cut to 80 bytes; non-ASCII bytes are shown as "?".
      {{ok, "X-\xe4: " + std::string(100, 'v')},
       "Bad Header: malformed header line: \"X-?: " + std::string(75, 'v') + "...\""},
  };
  for (const auto& [lines, failure] : cases) {
    SCOPED_TRACE(lines.back());
    HttpReply reply;
    ReplyHeadReader reader(reply);
    bool taken = true;
    for (const std::string& line : lines) taken = taken && reader.take(line);
    EXPECT_FALSE(taken);
    EXPECT_EQ(reader.failure(), failure);
    // A reader that failed takes nothing more.
    EXPECT_FALSE(reader.take(""));
    EXPECT_EQ(reader.failure(), failure);
  }
}

TEST(ReplyHead, TellsWhereInTheHeadItIs) {
  HttpReply reply;
  ReplyHeadReader reader(reply);
  EXPECT_TRUE(reader.expects_status_line());
  // ASSERT, not EXPECT, as each later check relies on this line having been taken.
  ASSERT_TRUE(reader.take("HTTP/1.1 103 Early Hints"));
  EXPECT_FALSE(reader.expects_status_line());
  ASSERT_TRUE(reader.take("Link: </a>"));
  ASSERT_TRUE(reader.take(""));
  // The empty line ended only an interim head (103), so the reader is back at its start and the
  // real status line must follow.
  EXPECT_TRUE(reader.expects_status_line());
  EXPECT_FALSE(reader.done());
  ASSERT_TRUE(reader.take("HTTP/1.1 200 OK"));
  ASSERT_TRUE(reader.take("Content-Length: 0"));
  EXPECT_FALSE(reader.done());  // cut here, the reply is cut inside its head
  ASSERT_TRUE(reader.take(""));
  EXPECT_TRUE(reader.done());
  // Both ends of a head look alike on the wire; after a final status such as 200 no further status
  // line is awaited.
  EXPECT_FALSE(reader.expects_status_line());
}

}  // namespace
}  // namespace veltra
