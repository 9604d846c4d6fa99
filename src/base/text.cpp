/*
 * Decodes UTF-8 by hand, so that validation, lossy decoding, log escaping and trimming all judge
 * bytes by one rule. utf8_sequence_length gives a positive length for a character and a negative
 * one for bad bytes to step over; it never gives 0, so the loops that add it always advance.
 * code_point_at checks no bounds and may run only after a positive length. shorten and split_lines
 * decode nothing and look at single bytes.
 */
#include "base/text.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace veltra {
namespace {

// U+FFFD, which stands in for each ill-formed subsequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes the well-formed sequence at `i`.
char32_t code_point_at(std::string_view s, size_t i, int length) {
  // The cast to uint8_t comes first because char may be signed: 0xE2 would otherwise widen to
  // 0xFFFFFFE2.
  const auto byte = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[k])); };
  switch (length) {
    case 1:
      return byte(i);
    case 2:
      return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    case 3:
      // The bytes E2 80 A8 give 0x2000 | 0 | 0x28 = 0x2028.
      return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
    default:
      return ((byte(i) & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) |
             (byte(i + 3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  static constexpr std::array<char32_t, 25> kWhiteSpace = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t w : kWhiteSpace) {
    if (c == w) return true;
  }
  return false;
}

// Length of the white-space character starting at `i`, or 0 if there is none.
int white_space_at(std::string_view text, size_t i) {
  const int length = utf8_sequence_length(text, i);
  // Ill-formed bytes count as no white space, and the length test keeps them away from the
  // unchecked decoder.
  return length > 0 && is_white_space(code_point_at(text, i, length)) ? length : 0;
}

// Whether `c` may not stand as it is in a log line: it breaks the line, is
// invisible, or reorders the text around it.
bool needs_escape_in_log(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Start of the last character of `text[0, end)`, stepping over continuation bytes.
size_t last_character_start(std::string_view text, size_t end) {
  // Needs end > 0, or the subtraction wraps around; trim calls it only while end > begin.
  size_t start = end - 1;
  // A character has at most four bytes, so a longer run of stray continuation bytes ends the walk
  // there.
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

// Follows the Unicode table of well-formed byte sequences.
int utf8_sequence_length(std::string_view bytes, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
  int need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The second byte alone rules out bad values: after E0 or F0 a low one would be an overlong
    // form, after ED a high one a surrogate, and after F4 a high one would pass U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return -k;
    const uint8_t next = byte(i + k);
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    // The offending byte is not counted, so that it is read afresh as a possible lead: E2 41 gives
    // -1 and the "A" survives, while E2 82 41 gives -2.
    if (next < min || next > max) return -k;
  }
  return need + 1;
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence_length(bytes, i);
    if (length < 0) return false;
    i += static_cast<size_t>(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const int length = utf8_sequence_length(bytes, i);
    if (length > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(length)));
      i += static_cast<size_t>(length);
    } else {
      out.append(kReplacement);
      i += static_cast<size_t>(-length);
    }
  }
  return out;
}

std::string escape_for_log(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const int length = utf8_sequence_length(text, i);
    if (length < 0) {
      out.append(kReplacement);
      i += static_cast<size_t>(-length);
      continue;
    }
    const char32_t c = code_point_at(text, i, length);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (needs_escape_in_log(c)) {
      std::array<char, 7> code{};
      std::snprintf(code.data(), code.size(), "\\u%04x", static_cast<unsigned>(c));
      out += code.data();
    } else {
      out.append(text.substr(i, static_cast<size_t>(length)));
    }
    i += static_cast<size_t>(length);
  }
  return out;
}

std::string shorten(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[end] is the first byte left out, and exists because the text is longer than max_bytes.
  // With "aéb" and a limit of 2 it is the second byte of "é", so end drops to 1 and the result is
  // "a…". The ellipsis adds three bytes beyond the limit.
  size_t end = max_bytes;
  while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const int length = white_space_at(text, begin);
    if (length == 0) break;
    begin += static_cast<size_t>(length);
  }
  size_t end = text.size();
  while (end > begin) {
    const size_t start = last_character_start(text, end);
    const int length = white_space_at(text, start);
    // The character found must end exactly at `end`. For "a", a space and a stray 0x80, the walk
    // back lands on the space, whose length of 1 falls short, so nothing is removed.
    if (length == 0 || start + static_cast<size_t>(length) != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The lines are views into the caller's text, which must outlive them. "a\r\n\nb\r" gives "a", an
// empty line and "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    if (feed != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace veltra
