#include "http/reply_head.hpp"

#include <cstddef>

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

/// The status of "HTTP/1.x NNN[ reason]", or 0 when the line is malformed.
long parse_status_line(std::string_view line) {
  if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || !is_digit(line[7]) || line[8] != ' ' ||
      line[9] < '1' || line[9] > '9' || !is_digit(line[10]) || !is_digit(line[11])) {
    return 0;
  }
  if (line.size() > 12 && (line[12] != ' ' || !is_field_text(line.substr(13)))) return 0;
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

/// Whether header name `name` is `lower_name`, compared without regard to case.
bool is_named(std::string_view name, std::string_view lower_name) {
  if (name.size() != lower_name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i];
    if (c != lower_name[i]) return false;
  }
  return true;
}

bool is_number(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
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
  reply_.status = parse_status_line(line);
  if (reply_.status == 0) return fail("Bad Status: malformed status line", line);
  expect_status_line_ = false;
  reply_.location.reset();
  content_length_.reset();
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
    if (!is_number(value) || (content_length_ && *content_length_ != value)) {
      return fail("Bad Header: malformed header line", line);
    }
    content_length_ = std::string(value);
  }
  return true;
}

bool ReplyHeadReader::fail(std::string_view kind, std::string_view line) {
  failure_ = std::string(kind) + ": " + quoted_line(line);
  return false;
}

}  // namespace veltra
