#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "base/platform.hpp"
#include "base/text.hpp"

namespace veltra {
namespace {

// Arrays and objects nest at most this deep; the next opening bracket is an
// error. The limit also bounds the reader's recursion, so that no input can
// exhaust the stack.
constexpr int kMaxDepth = 127;

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

// Every description the reader gives.
constexpr std::string_view kDescriptions[] = {
    kEofList,
    kEofObject,
    kEofString,
    kEofValue,
    kControlCharacter,
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a hexadecimal digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, char32_t c) {
  const auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  }
}

// Reads one document. Each step that can fail records the first error with
// the position it happened at and returns false; the position is the number
// of bytes read, a byte that was looked at and rejected included.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Json> read_document() {
    Json value;
    skip_white_space();
    if (!read_value(value, 0)) return error();
    skip_white_space();
    if (!at_end()) {
      reject("trailing characters");
      return error();
    }
    return value;
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }

  bool fail(const char* description) {
    description_ = description;
    return false;
  }

  // Fails on the byte just looked at, counting it as read.
  bool reject(const char* description) {
    ++pos_;
    return fail(description);
  }

  // "<description> at line <L> column <C>"; the column counts the bytes of
  // the line read so far.
  Error error() const {
    const std::string_view read = text_.substr(0, pos_);
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < read.size(); ++i) {
      if (read[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    return Error{std::string(description_) + " at line " + std::to_string(line) + " column " +
                 std::to_string(pos_ - line_start)};
  }

  void skip_white_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }

  // `depth` counts the arrays and objects around the value.
  bool read_value(Json& out, int depth) {
    if (at_end()) return fail(kEofValue);
    switch (peek()) {
      case '[':
        return read_array(out, depth + 1);
      case '{':
        return read_object(out, depth + 1);
      case '"': {
        ++pos_;
        std::string text;
        if (!read_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return read_literal("true", true, out);
      case 'f':
        return read_literal("false", false, out);
      case 'n':
        return read_literal("null", nullptr, out);
      default:
        if (peek() == '-' || is_digit(peek())) return read_number(out);
        return reject("expected value");
    }
  }

  bool read_array(Json& out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    Json::array_t elements;
    skip_white_space();
    if (at_end()) return fail(kEofList);
    if (peek() == ']') {
      ++pos_;
      out = std::move(elements);
      return true;
    }
    while (true) {
      Json element;
      if (!read_value(element, depth)) return false;
      elements.push_back(std::move(element));
      skip_white_space();
      if (at_end()) return fail(kEofList);
      if (peek() == ']') break;
      if (peek() != ',') return reject("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == ']') return reject("trailing comma");
    }
    ++pos_;
    out = std::move(elements);
    return true;
  }

  bool read_object(Json& out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    Json::object_t members;
    skip_white_space();
    if (at_end()) return fail(kEofObject);
    if (peek() == '}') {
      ++pos_;
      out = std::move(members);
      return true;
    }
    while (true) {
      std::string key;
      if (!read_key(key)) return false;
      skip_white_space();
      if (at_end()) return fail(kEofObject);
      if (peek() != ':') return reject("expected `:`");
      ++pos_;
      skip_white_space();
      Json member;
      if (!read_value(member, depth)) return false;
      members.insert_or_assign(std::move(key), std::move(member));  // the last one wins
      skip_white_space();
      if (at_end()) return fail(kEofObject);
      if (peek() == '}') break;
      if (peek() != ',') return reject("expected `,` or `}`");
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == '}') return reject("trailing comma");
    }
    ++pos_;
    out = std::move(members);
    return true;
  }

  bool read_key(std::string& key) {
    if (at_end()) return fail(kEofObject);
    if (peek() != '"') return reject("key must be a string");
    ++pos_;
    return read_string(key);
  }

  // Reads the rest of a string whose opening quotation mark was read.
  bool read_string(std::string& out) {
    while (true) {
      if (at_end()) return fail(kEofString);
      const auto byte = static_cast<uint8_t>(peek());
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte == '\\') {
        ++pos_;
        if (!read_escape(out)) return false;
      } else if (byte < 0x20) {
        return reject(kControlCharacter);
      } else if (byte < 0x80) {
        out += static_cast<char>(byte);
        ++pos_;
      } else if (!read_utf8_character(out)) {
        return false;
      }
    }
  }

  bool read_utf8_character(std::string& out) {
    const int length = utf8_sequence_length(text_, pos_);
    if (length > 0) {
      out.append(text_.substr(pos_, static_cast<size_t>(length)));
      pos_ += static_cast<size_t>(length);
      return true;
    }
    pos_ += static_cast<size_t>(-length);
    return fail(at_end() ? kEofString : "invalid unicode code point");
  }

  // Reads an escape whose backslash was read.
  bool read_escape(std::string& out) {
    if (at_end()) return fail(kEofString);
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return read_unicode_escape(out);
      default:
        return fail("invalid escape");
    }
  }

  // Reads the hex digits of a "\u" escape; a UTF-16 leading surrogate must be
  // followed at once by the escape of a trailing one.
  bool read_unicode_escape(std::string& out) {
    char32_t unit = 0;
    if (!read_hex(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("invalid unicode code point");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (!read_pair_start('\\') || !read_pair_start('u')) return false;
      char32_t trailing = 0;
      if (!read_hex(trailing)) return false;
      if (trailing < 0xDC00 || trailing > 0xDFFF) {
        return fail("lone leading surrogate in hex escape");
      }
      unit = 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // One byte of the "\u" that must follow a leading surrogate.
  bool read_pair_start(char expected) {
    if (at_end()) return fail(kEofString);
    if (peek() != expected) return reject("unexpected end of hex escape");
    ++pos_;
    return true;
  }

  bool read_hex(char32_t& unit) {
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail(kEofString);
      const int digit = hex_value(text_[pos_++]);
      if (digit < 0) return fail("invalid escape");
      unit = unit * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  bool read_literal(std::string_view word, Json value, Json& out) {
    for (const char expected : word) {
      if (at_end()) return fail(kEofValue);
      if (peek() != expected) return reject("expected ident");
      ++pos_;
    }
    out = std::move(value);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool read_number(Json& out) {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (!at_end() && peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return reject("invalid number");
    } else if (!read_digits()) {
      return false;
    }
    bool integer = true;
    if (!at_end() && peek() == '.') {
      ++pos_;
      integer = false;
      if (!read_digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      integer = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!read_digits()) return false;
    }
    return convert_number(text_.substr(start, pos_ - start), negative, integer, out);
  }

  // One digit or more.
  bool read_digits() {
    if (at_end()) return fail(kEofValue);
    if (!is_digit(peek())) return reject("invalid number");
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  // An integer keeps its kind when it fits: unsigned without sign, signed
  // with one. Everything else becomes the nearest double; one too small for a
  // double becomes zero, one too large for it is an error.
  bool convert_number(std::string_view number, bool negative, bool integer, Json& out) {
    const char* first = number.data();
    const char* last = first + number.size();
    if (integer && !negative) {
      uint64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out = value;
        return true;
      }
    } else if (integer) {
      int64_t value = 0;
      if (std::from_chars(first, last, value).ec == std::errc()) {
        out = value;
        return true;
      }
    }
    // The C library's conversion needs the number to end in a NUL.
    const double value = parse_c_double(std::string(number).c_str());
    if (std::isinf(value)) return fail("number out of range");
    out = value;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  const char* description_ = "";
};

}  // namespace

Result<Json> read_json(std::string_view text) {
  return Reader(text).read_document();
}

bool is_read_json_error(std::string_view message) {
  const auto is_number = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
  };
  for (const std::string_view description : kDescriptions) {
    if (!message.starts_with(description) ||
        !message.substr(description.size()).starts_with(" at line ")) {
      continue;
    }
    const std::string_view place = message.substr(description.size() + 9);
    const size_t column = place.find(" column ");
    return column != std::string_view::npos && is_number(place.substr(0, column)) &&
           is_number(place.substr(column + 8));
  }
  return false;
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veltra
