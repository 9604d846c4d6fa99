// Reading the head of an HTTP/1.x reply: its status line and header lines,
// one line at a time as they arrive, into the HttpReply that the client
// hands back (its status and first Location). Pure: no I/O, no curl. One
// reader per reply; a reader is used by one thread at a time.
//
// Lines come without their line end: every status line (1xx interim ones
// included, each followed by its headers and a blank line), the header
// lines, the blank line that ends the head and any trailer lines of a
// chunked body with the blank line after them. A status line is
// "HTTP/1.<digit> <three digits, the first 1-9>[ <reason>]"; a header line
// is a token, ":", and a value without control bytes other than tab; a line
// that starts with a blank (an obsolete folded continuation) is not one. Two
// Content-Length headers that disagree, or one that is not a decimal number
// of 63 bits at most, make the header line bad: they leave the end of the
// body in doubt. So does a Transfer-Encoding other than one "chunked": no
// other coding was asked for.
//
// A bad line stops the reader; failure() then holds its text:
//   "Bad Status: malformed status line: \"<line>\""
//   "Bad Header: malformed header line: \"<line>\""
//   "Bad Header: unsupported transfer encoding: \"<line>\""
// with the line's control and non-ASCII bytes written "?" and cut to its
// first 80 bytes ("..." added when cut).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_reply.hpp"

namespace veltra {

class ReplyHeadReader {
 public:
  /// Reads into the status and location of `reply`, which must outlive it.
  explicit ReplyHeadReader(HttpReply& reply) : reply_(reply) {}

  /// Takes the next line. False when it is malformed: failure() tells why,
  /// and the reader takes nothing more.
  bool take(std::string_view line);

  /// Whether the next line must be a status line (none has come yet, or an
  /// interim reply just ended).
  bool expects_status_line() const { return expect_status_line_; }
  /// Whether the head of the final reply is complete.
  bool done() const { return done_; }
  /// The failure text of the bad line, empty while every line was good.
  const std::string& failure() const { return failure_; }

 private:
  bool take_status_line(std::string_view line);
  bool take_header_line(std::string_view line);
  bool fail(std::string_view kind, std::string_view line);

  HttpReply& reply_;
  // The first Content-Length of the final reply so far, checked, and kept
  // only to check the next one against it.
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;  // a Transfer-Encoding "chunked" came
  bool expect_status_line_ = true;
  bool done_ = false;
  std::string failure_;
};

}  // namespace veltra
