#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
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
// One bit each in a mask of the paths still followed.
constexpr size_t kMaxPaths = 64;

constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";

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

// The UTF-8 bytes of `c`.
std::string_view encode_utf8(char32_t c, std::array<char, 4>& bytes) {
  size_t length = 0;
  const auto put = [&](char32_t bits) { bytes[length++] = static_cast<char>(bits); };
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
  return {bytes.data(), length};
}

// Where the characters of a string go: into `text` while each whole character
// still fits in `limit` bytes, and nowhere from the first one that does not
// (`cut` then tells) or when there is no `text` at all.
struct StringSink {
  std::string* text = nullptr;
  size_t limit = std::numeric_limits<size_t>::max();
  bool cut = false;

  void add(std::string_view character) {
    if (text == nullptr || cut) return;
    if (character.size() > limit - text->size()) {
      cut = true;
      return;
    }
    text->append(character);
  }
};

// Reads one document. Each step that can fail records the first error with
// the position it happened at and returns false; the position is the number
// of bytes read, a byte that was looked at and rejected included.
//
// Every step reads and checks the same way whether or not it builds: a value
// is built only where the caller passes somewhere to put it, so that what is
// kept, and never how the text is read, depends on the paths asked for.
class Reader {
 public:
  // Builds the whole document.
  explicit Reader(std::string_view text) : text_(text) {}
  // Builds only what `paths` lead to (see read_json_members).
  Reader(std::string_view text, std::span<const JsonPath> paths, size_t max_string_bytes)
      : text_(text),
        paths_(paths.first(std::min<size_t>(paths.size(), kMaxPaths))),
        everything_(false),
        max_string_bytes_(max_string_bytes) {
    for (const JsonPath& path : paths_) {
      for (const std::string_view key : path) key_limit_ = std::max(key_limit_, key.size());
    }
  }

  Result<Json> read_document() {
    Json value(Json::value_t::discarded);
    Scope scope{everything_, 0, 0};
    for (size_t i = 0; i < paths_.size(); ++i) scope.paths |= uint64_t{1} << i;
    skip_white_space();
    if (!read_value(&value, 0, scope)) return error();
    skip_white_space();
    if (!at_end()) {
      reject("trailing characters");
      return error();
    }
    if (value.is_discarded()) return Json();
    return value;
  }

 private:
  // What of a value is built: all of it, or what the paths still followed
  // there lead to (bit i for paths_[i], `level` keys of each matched so far).
  struct Scope {
    bool everything = true;
    uint64_t paths = 0;
    size_t level = 0;
  };

  // Whether a path ends at a value of this scope: a scalar there is kept.
  bool ends_here(const Scope& scope) const {
    if (scope.everything) return true;
    for (size_t i = 0; i < paths_.size(); ++i) {
      if ((scope.paths >> i & 1) != 0 && paths_[i].size() == scope.level) return true;
    }
    return false;
  }

  // Whether a path goes on through a value of this scope: an object there is kept.
  bool goes_on(const Scope& scope) const {
    if (scope.everything) return true;
    for (size_t i = 0; i < paths_.size(); ++i) {
      if ((scope.paths >> i & 1) != 0 && paths_[i].size() > scope.level) return true;
    }
    return false;
  }

  // The scope of the member `key` of an object of scope `scope`; a key that
  // was cut short matches no path.
  Scope member_scope(const Scope& scope, const std::string& key, bool cut) const {
    if (scope.everything) return scope;
    Scope member{false, 0, scope.level + 1};
    for (size_t i = 0; i < paths_.size() && !cut; ++i) {
      if ((scope.paths >> i & 1) != 0 && paths_[i].size() > scope.level &&
          paths_[i][scope.level] == key) {
        member.paths |= uint64_t{1} << i;
      }
    }
    return member;
  }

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

  // `depth` counts the arrays and objects around the value. The value is
  // built into `out` when it is not null and `scope` keeps it; otherwise
  // `out` is left as it was.
  bool read_value(Json* out, int depth, const Scope& scope) {
    if (at_end()) return fail(kEofValue);
    Json* scalar = out != nullptr && ends_here(scope) ? out : nullptr;
    switch (peek()) {
      case '[':
        return read_array(scope.everything ? out : nullptr, depth + 1);
      case '{':
        return read_object(out != nullptr && goes_on(scope) ? out : nullptr, depth + 1, scope);
      case '"': {
        ++pos_;
        std::string text;
        StringSink sink{scalar != nullptr ? &text : nullptr, max_string_bytes_};
        if (!read_string(sink)) return false;
        if (scalar != nullptr) *scalar = std::move(text);
        return true;
      }
      case 't':
        return read_literal("true", true, scalar);
      case 'f':
        return read_literal("false", false, scalar);
      case 'n':
        return read_literal("null", nullptr, scalar);
      default:
        if (peek() == '-' || is_digit(peek())) return read_number(scalar);
        return reject("expected value");
    }
  }

  // An array is built only as part of a whole document: no path goes into one.
  bool read_array(Json* out, int depth) {
    ++pos_;
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    Json::array_t elements;
    skip_white_space();
    if (at_end()) return fail(kEofList);
    if (peek() == ']') {
      ++pos_;
      if (out != nullptr) *out = std::move(elements);
      return true;
    }
    const Scope scope;
    while (true) {
      Json element;
      if (!read_value(out != nullptr ? &element : nullptr, depth, scope)) return false;
      if (out != nullptr) elements.push_back(std::move(element));
      skip_white_space();
      if (at_end()) return fail(kEofList);
      if (peek() == ']') break;
      if (peek() != ',') return reject("expected `,` or `]`");
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == ']') return reject("trailing comma");
    }
    ++pos_;
    if (out != nullptr) *out = std::move(elements);
    return true;
  }

  // `scope` is the object's own; each member gets the scope its key leads to.
  bool read_object(Json* out, int depth, const Scope& scope) {
    ++pos_;
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    Json::object_t members;
    skip_white_space();
    if (at_end()) return fail(kEofObject);
    if (peek() == '}') {
      ++pos_;
      if (out != nullptr) *out = std::move(members);
      return true;
    }
    const size_t key_limit = scope.everything ? std::numeric_limits<size_t>::max() : key_limit_;
    while (true) {
      std::string key;
      StringSink key_sink{out != nullptr ? &key : nullptr, key_limit};
      if (!read_key(key_sink)) return false;
      skip_white_space();
      if (at_end()) return fail(kEofObject);
      if (peek() != ':') return reject("expected `:`");
      ++pos_;
      skip_white_space();
      const Scope member_of = out != nullptr ? member_scope(scope, key, key_sink.cut) : Scope{};
      const bool followed = out != nullptr && (member_of.everything || member_of.paths != 0);
      Json member(Json::value_t::discarded);
      if (!read_value(followed ? &member : nullptr, depth, member_of)) return false;
      // The last one wins, also when it is of a kind that is not kept.
      if (!member.is_discarded()) {
        members.insert_or_assign(std::move(key), std::move(member));
      } else if (followed) {
        members.erase(key);
      }
      skip_white_space();
      if (at_end()) return fail(kEofObject);
      if (peek() == '}') break;
      if (peek() != ',') return reject("expected `,` or `}`");
      ++pos_;
      skip_white_space();
      if (!at_end() && peek() == '}') return reject("trailing comma");
    }
    ++pos_;
    if (out != nullptr) *out = std::move(members);
    return true;
  }

  bool read_key(StringSink& key) {
    if (at_end()) return fail(kEofObject);
    if (peek() != '"') return reject("key must be a string");
    ++pos_;
    return read_string(key);
  }

  // Reads the rest of a string whose opening quotation mark was read.
  bool read_string(StringSink& out) {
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
        out.add(text_.substr(pos_, 1));
        ++pos_;
      } else if (!read_utf8_character(out)) {
        return false;
      }
    }
  }

  bool read_utf8_character(StringSink& out) {
    const int length = utf8_sequence_length(text_, pos_);
    if (length > 0) {
      out.add(text_.substr(pos_, static_cast<size_t>(length)));
      pos_ += static_cast<size_t>(length);
      return true;
    }
    pos_ += static_cast<size_t>(-length);
    return fail(at_end() ? kEofString : "invalid unicode code point");
  }

  // Reads an escape whose backslash was read.
  bool read_escape(StringSink& out) {
    if (at_end()) return fail(kEofString);
    const char c = text_[pos_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.add(text_.substr(pos_ - 1, 1));
        return true;
      case 'b':
        out.add("\b");
        return true;
      case 'f':
        out.add("\f");
        return true;
      case 'n':
        out.add("\n");
        return true;
      case 'r':
        out.add("\r");
        return true;
      case 't':
        out.add("\t");
        return true;
      case 'u':
        return read_unicode_escape(out);
      default:
        return fail("invalid escape");
    }
  }

  // Reads the hex digits of a "\u" escape; a UTF-16 leading surrogate must be
  // followed at once by the escape of a trailing one.
  bool read_unicode_escape(StringSink& out) {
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
    std::array<char, 4> bytes{};
    out.add(encode_utf8(unit, bytes));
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

  bool read_literal(std::string_view word, Json value, Json* out) {
    for (const char expected : word) {
      if (at_end()) return fail(kEofValue);
      if (peek() != expected) return reject("expected ident");
      ++pos_;
    }
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  // A number that is not kept is still converted: one too large is an error.
  bool read_number(Json* out) {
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
    Json value;
    if (!convert_number(text_.substr(start, pos_ - start), negative, integer, value)) return false;
    if (out != nullptr) *out = std::move(value);
    return true;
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
  std::span<const JsonPath> paths_;
  bool everything_ = true;
  size_t max_string_bytes_ = std::numeric_limits<size_t>::max();
  size_t key_limit_ = 0;  // the longest key on a path: a longer one matches none
  size_t pos_ = 0;
  const char* description_ = "";
};

}  // namespace

Result<Json> read_json(std::string_view text) {
  return Reader(text).read_document();
}

Result<Json> read_json_members(std::string_view text, std::span<const JsonPath> paths,
                               std::size_t max_string_bytes) {
  return Reader(text, paths, max_string_bytes).read_document();
}

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veltra
