#include "http/reply_head.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace veltra {
namespace {

// Longest excerpt of a bad reply line quoted in a failure text.
constexpr std::size_t kMaxQuotedBytes = 80;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_token_char(char c) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return letter || is_digit(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

/// Visible characters, spaces, tabs and non-ASCII bytes; no other control.
bool is_field_text(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

/// The status of "HTTP/1.x NNN[ reason]"; nothing when the line is malformed.
std::optional<long> parse_status_line(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !is_digit(line[7]) || line[8] != ' ' ||
      line[9] < '1' || line[9] > '9' || !is_digit(line[10]) || !is_digit(line[11])) {
    return std::nullopt;
  }
  if (line.size() > 12 && (line[12] != ' ' || !is_field_text(line.substr(13)))) {
    return std::nullopt;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

bool is_header_line(std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_token_char(line[i])) return false;
  }
  return is_field_text(line.substr(colon + 1));
}

/// Whether `text` (a header name or value) is `lower`, compared without
/// regard to case.
bool is_named(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

/// The value of a decimal number of digits alone that fits in 63 bits, as
/// every libcurl can hold it (RFC 9110, section 8.6: a length past that
/// would be taken for another, or dropped and the body read to the close).
std::optional<std::uint64_t> parse_length(std::string_view text) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

/// A line from the server made safe to quote: control and non-ASCII bytes
/// become "?", and it is cut short.
std::string quoted_line(std::string_view line) {
  std::string text = "\"";
  for (std::size_t i = 0; i < line.size() && i < kMaxQuotedBytes; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    text += byte >= 0x20 && byte < 0x7f ? line[i] : '?';
  }
  if (line.size() > kMaxQuotedBytes) text += "...";
  return text + "\"";
}

}  // namespace

bool ReplyHeadReader::take(std::string_view line) {
  if (!failure_.empty()) return false;
  if (expect_status_line_) return take_status_line(line);
  if (line.empty()) {
    if (reply_.status < 200 && !done_) {
      expect_status_line_ = true;  // an interim reply; the real one follows
    } else {
      done_ = true;  // the end of the head, or of the trailers after it
    }
    return true;
  }
  return take_header_line(line);
}

bool ReplyHeadReader::take_status_line(std::string_view line) {
  const std::optional<long> status = parse_status_line(line);
  if (!status) return fail("Bad Status: malformed status line", line);
  reply_.status = *status;
  expect_status_line_ = false;
  reply_.location.reset();
  content_length_.reset();
  chunked_ = false;
  return true;
}

bool ReplyHeadReader::take_header_line(std::string_view line) {
  if (!is_header_line(line)) return fail("Bad Header: malformed header line", line);
  if (done_) return true;  // a trailer
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_blanks(line.substr(colon + 1));
  if (is_named(name, "location") && !reply_.location) reply_.location = std::string(value);
  if (is_named(name, "content-length")) {
    const std::optional<std::uint64_t> length = parse_length(value);
    if (!length || (content_length_ && *content_length_ != *length)) {
      return fail("Bad Header: malformed header line", line);
    }
    content_length_ = length;
  }
  if (is_named(name, "transfer-encoding")) {
    // The client asks for no coding: one "chunked" is all that may come,
    // and a second header would make it "chunked, chunked".
    if (chunked_ || !is_named(value, "chunked")) {
      return fail("Bad Header: unsupported transfer encoding", line);
    }
    chunked_ = true;
  }
  return true;
}

bool ReplyHeadReader::fail(std::string_view kind, std::string_view line) {
  failure_ = std::string(kind) + ": " + quoted_line(line);
  return false;
}

}  // namespace veltra
