// Reading the head of an HTTP/1.x reply: its status line and header lines,
// one line at a time as they arrive, into the little the HTTP client needs
// (the status, the first Location, the Content-Length). Pure: no I/O, no
// curl. One reader per reply; a reader is used by one thread at a time.
//
// Lines come without their line end: every status line (1xx interim ones
// included, each followed by its headers and a blank line), the header
// lines, the blank line that ends the head and any trailer lines of a
// chunked body with the blank line after them. A status line is
// "HTTP/1.<digit> <three digits, the first 1-9>[ <reason>]"; a header line
// is a token, ":", and a value without control bytes other than tab. Two
// Content-Length headers that disagree, or one that is not a number, make
// the header line bad: they leave the end of the body in doubt.
//
// A bad line stops the reader; failure() then holds its text:
//   "Bad Status: malformed status line: \"<line>\""
//   "Bad Header: malformed header line: \"<line>\""
// with the line's control and non-ASCII bytes written "?" and cut to its
// first 80 bytes ("..." added when cut). A reply whose connection ends
// before the head is done is cut short: kReplyHeadCutShort is the detail
// the client gives for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltra {

/// The detail of a reply that ended before the blank line that ends its head.
inline constexpr std::string_view kReplyHeadCutShort =
    "reply cut off before the end of its headers";

/// What the client takes from the head of a final (not 1xx) reply.
struct ReplyHead {
  long status = 0;
  std::optional<std::string> location;        // the first Location header, blanks trimmed
  std::optional<std::string> content_length;  // the first Content-Length header
};

class ReplyHeadReader {
 public:
  /// Takes the next line. False when it is malformed: failure() tells why,
  /// and the reader takes nothing more.
  bool take(std::string_view line);

  /// Whether the next line must be a status line (none has come yet, or an
  /// interim reply just ended).
  bool expects_status_line() const { return expect_status_line_; }
  /// Whether the head of the final reply is complete.
  bool done() const { return done_; }
  /// What was read so far; complete once done().
  const ReplyHead& head() const { return head_; }
  ReplyHead& head() { return head_; }
  /// The failure text of the bad line, empty while every line was good.
  const std::string& failure() const { return failure_; }

 private:
  bool take_status_line(std::string_view line);
  bool take_header_line(std::string_view line);
  bool fail(std::string_view kind, std::string_view line);

  ReplyHead head_;
  bool expect_status_line_ = true;
  bool done_ = false;
  std::string failure_;
};

}  // namespace veltra
