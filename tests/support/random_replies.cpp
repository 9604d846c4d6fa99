/*
 * Builds random HTTP replies, each paired with the outcome expected of its reader: whether the
 * reply counts as failed, the task id to be found, if there is one, and the task's type text.
 * next() draws one of twelve cases and calls the builder for it; most builders wrap task members
 * in JSON through task_text() or reply_around(). All randomness comes from one seeded mt19937 by
 * way of below(), so in one build the same seed and the same calls repeat the same replies. Adding
 * or removing a draw changes every reply after it.
 */
#include "support/random_replies.hpp"

#include <cstddef>
#include <limits>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra::test {

class ReplyGenerator::Maker {
 public:
  explicit Maker(uint32_t seed) : random_(seed) {}

  RandomReply next(int serial) {
    // Three of the twelve draws give an ordinary task, so a quarter of the replies come from
    // task_reply() directly; each other builder gets one draw.
    switch (below(12)) {
      case 0:
      case 1:
      case 2:
        return task_reply(serial);
      case 3:
        return task_without_string_type(serial);
      case 4:
        return ignored_task(serial);
      case 5:
        return odd_shape();
      case 6:
        return cut_short(serial);
      case 7:
        return broken_text(serial);
      case 8:
        return broken_string(serial);
      case 9:
        return deep(serial);
      case 10:
        return huge_number(serial);
      default:
        return with_status(serial);
    }
  }

 private:
  // The divisor n must not be 0. The result runs from 0 to n - 1.
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }
  template <typename T, std::size_t N>
  const T& pick(const T (&choices)[N]) {
    return choices[below(N)];
  }

  std::string blank() {
    static const char* const kBlanks[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return pick(kBlanks);
  }

  // Serial 4 gives 5, -5 or the largest int64_t less 4. The three ranges do not meet, so different
  // non-negative serials never share an id, and none yields 0, which ignored_task() lists as an id
  // that names no task.
  int64_t unique_id(int serial) {
    switch (below(3)) {
      case 0:
        return serial + 1;
      case 1:
        return -static_cast<int64_t>(serial) - 1;
      default:
        return std::numeric_limits<int64_t>::max() - serial;
    }
  }

  /// A JSON string literal and the text it reads as.
  std::pair<std::string, std::string> type_string() {
    if (below(4) == 0) return {"\"probe\"", "probe"};
    struct Piece {
      const char* literal;
      const char* text;
    };
    // Each row holds a spelling inside a JSON string and the bytes it must read as. The two have
    // to agree, or a correct reader would fail the comparison.
    static const Piece kPieces[] = {
        {"a", "a"},
        {"Z", "Z"},
        {"9", "9"},
        {" ", " "},
        {"\\\"", "\""},
        {"\\\\", "\\"},
        {"\\/", "/"},
        {"\\n", "\n"},
        {"\\r", "\r"},
        {"\\t", "\t"},
        {"\\b", "\b"},
        {"\\f", "\f"},
        {"\\u001b[31m", "\x1b[31m"},
        {"\\u007f", "\x7f"},
        {"\x7f", "\x7f"},
        {"任务", "任务"},
        {"\\u4e2d", "中"},
        {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\\u2028", "\xE2\x80\xA8"},
        {"\\u0085", "\xC2\x85"},
        {"[Error] ", "[Error] "},
        {"probe", "probe"},
    };
    std::string literal = "\"";
    std::string text;
    const uint32_t pieces = below(10);
    for (uint32_t i = 0; i < pieces; ++i) {
      if (below(20) == 0) {  // a control byte by number, \u0000 included
        const uint32_t byte = below(32);
        static constexpr char kHex[] = "0123456789abcdef";
        literal += std::string("\\u00") + kHex[byte >> 4] + kHex[byte & 15];
        text += static_cast<char>(byte);
        continue;
      }
      const Piece& piece = pick(kPieces);
      literal += piece.literal;
      text += piece.text;
    }
    if (below(50) == 0) {  // now and then a long one
      const std::string unit = "\\n任务";
      // The escape takes two bytes in the literal but one in the text, so 5000 units add 40000
      // bytes to the first and 35000 to the second.
      for (int i = 0; i < 5000; ++i) literal += unit;
      for (int i = 0; i < 5000; ++i) text += "\n任务";
    }
    return {literal + "\"", text};
  }

  /// {"data":{"task":{...}}} around the given members, in random order.
  std::string reply_around(std::vector<std::string> members) {
    if (below(4) == 0) members.push_back("\"note\":[1,2.5,null,true,{}]");
    // A Fisher-Yates shuffle drawn through below(); std::shuffle would leave the order for a given
    // seed to the standard library in use.
    for (std::size_t i = members.size(); i > 1; --i) std::swap(members[i - 1], members[below(i)]);
    std::string task = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      task += (i > 0 ? "," : "") + blank() + members[i] + blank();
    }
    task += "}";
    std::string data = "{\"task\":" + blank() + task;
    if (below(3) == 0) data += ",\"policy\":{\"x\":1}";
    // The two closing braces end "data" and the whole reply; the task has already closed its own.
    return "{" + blank() + "\"code\":200," + blank() + "\"data\":" + data + "}}";
  }

  std::string task_text(int64_t id, const std::string& type_literal) {
    std::vector<std::string> members = {"\"id\":" + std::to_string(id), "\"type\":" + type_literal};
    // A key given twice: the later one counts, so the decoys open the task.
    std::string text = reply_around(members);
    if (below(5) == 0) {
      // The search starts at the "task" key because the first brace of the text opens the reply,
      // not the task. The decoys can end in a comma since the real id and type always follow.
      const std::size_t at = text.find('{', text.find("\"task\":")) + 1;
      text.insert(at, "\"id\":\"decoy\",\"type\":17,");
    }
    return text;
  }

  RandomReply task_reply(int serial) {
    // The smallest int64_t does not depend on the serial, so a second use would repeat an id; the
    // flag limits it to one per generator.
    const int64_t id =
        !min_id_used_ && below(100) == 0 ? std::numeric_limits<int64_t>::min() : unique_id(serial);
    if (id == std::numeric_limits<int64_t>::min()) min_id_used_ = true;
    auto [literal, text] = type_string();
    return {{200, task_text(id, literal)}, false, id, text};
  }

  RandomReply task_without_string_type(int serial) {
    static const char* const kTypes[] = {"5", "null", "[]", "{}", "true", "-0.5", "[\"probe\"]"};
    const int64_t id = unique_id(serial);
    std::vector<std::string> members = {"\"id\":" + std::to_string(id)};
    // One time in three the type is left out altogether. Missing or not a string, the expected
    // text is "probe" either way.
    if (below(3) != 0) members.push_back(std::string("\"type\":") + pick(kTypes));
    return {{200, reply_around(members)}, false, id, "probe"};
  }

  RandomReply ignored_task(int) {
    // None of these is a non-zero integer that fits int64_t: 7.0 and 7e0 are written as floating
    // point, and 9223372036854775808 is one past the maximum. The reply is still valid JSON, so it
    // does not count as failed, it just carries no task.
    static const char* const kIds[] = {
        "0",
        "-0",
        "\"7\"",
        "7.0",
        "7e0",
        "1e-400",
        "9223372036854775808",
        "18446744073709551616",
        "-9223372036854775809",
        "true",
        "null",
        "[7]",
        "{\"id\":7}",
        "1000000000000000000000000000000000000000000000000000000000000000000000000000000"};
    return {{200, reply_around({std::string("\"id\":") + pick(kIds), "\"type\":\"probe\""})},
            false,
            std::nullopt,
            {}};
  }

  RandomReply odd_shape() {
    // All of these parse, but none has an object at data.task. Those with an id of 5 inside an
    // array check that the reader does not look for a task in the wrong place.
    static const char* const kBodies[] = {"null",
                                          "5",
                                          "-1.5e300",
                                          "\"text\"",
                                          "[]",
                                          "{}",
                                          "true",
                                          " {} ",
                                          "{\"data\":null}",
                                          "{\"data\":[]}",
                                          "{\"data\":\"task\"}",
                                          "{\"data\":{\"task\":null}}",
                                          "{\"data\":{\"task\":[{\"id\":5}]}}",
                                          "{\"data\":{\"task\":\"probe\"}}",
                                          "{\"code\":500}",
                                          "{\"data\":{}}",
                                          "[{\"data\":{\"task\":{\"id\":5}}}]",
                                          "{\"\":{\"\":\"\"}}"};
    return {{200, pick(kBodies)}, false, std::nullopt, {}};
  }

  RandomReply cut_short(int serial) {
    const std::string whole = task_text(unique_id(serial), type_string().first);
    // The length is at most size - 1, so the final brace is always lost and no prefix is complete
    // JSON. Length 0 gives an empty body.
    return {
        {200, whole.substr(0, below(static_cast<uint32_t>(whole.size())))}, true, std::nullopt, {}};
  }

  RandomReply broken_text(int serial) {
    static const char* const kWhole[] = {
        "NaN",    "Infinity",  "-",          "01",         "1.",   ".5",      "+1",
        "tru",    "nul",       "{'data':1}", "{\"a\":1,}", "[1,]", "{/*c*/}", "\xEF\xBB\xBF{}",
        "<html>", "{\"a\" 1}", "{1:2}",      "]"};
    // The zero byte is given with its length; as a plain C string it would be empty and leave the
    // reply valid.
    static const std::string kTrailing[] = {"x", " x", "}", ",", "{}", "\"a\"", {"\0", 1}};
    if (below(2) == 0) return {{200, pick(kWhole)}, true, std::nullopt, {}};
    const std::string whole = task_text(unique_id(serial), type_string().first);
    return {{200, whole + blank() + pick(kTrailing)}, true, std::nullopt, {}};
  }

  RandomReply broken_string(int serial) {
    // Raw control bytes, malformed UTF-8 such as an overlong form or an encoded surrogate, lone
    // surrogate escapes, and escapes that JSON does not have or that are too short.
    static const char* const kBad[] = {"\x01",
                                       "\x1f",
                                       "\n",
                                       "\xff",
                                       "\xc0\xaf",
                                       "\xed\xa0\x80",
                                       "\xf5\x80\x80\x80",
                                       "\x80",
                                       "\xe4\xb8",
                                       "\\ud800",
                                       "\\udc00",
                                       "\\ud800\\u0041",
                                       "\\x",
                                       "\\u12",
                                       "\\ud83dx"};
    std::string literal = type_string().first;
    // At either end of the text, never inside an escape that could absorb it.
    literal.insert(below(2) == 0 ? 1 : literal.size() - 1, pick(kBad));
    return {{200, task_text(unique_id(serial), literal)}, true, std::nullopt, {}};
  }

  RandomReply deep(int serial) {
    const uint32_t form = below(3);
    if (form == 0) {  // nested inside the task: three levels above the first bracket
      const uint32_t depth = 110 + below(30);
      const int64_t id = unique_id(serial);
      const std::string nest = std::string(depth, '[') + std::string(depth, ']');
      const std::string body =
          "{\"data\":{\"task\":{\"id\":" + std::to_string(id) + ",\"x\":" + nest + "}}}";
      // The reply, "data" and the task are three levels, so 124 brackets reach the limit of 127
      // and the id is still read, while 125 make the whole reply fail.
      if (3 + depth <= 127) return {{200, body}, false, id, "probe"};
      return {{200, body}, true, std::nullopt, {}};
    }
    static const uint32_t kHuge[] = {1000, 100000};
    // Three times in four the depth is 120 to 135, on both sides of the limit; otherwise it is far
    // beyond it.
    const uint32_t depth = below(4) == 0 ? pick(kHuge) : 120 + below(16);
    std::string body;
    for (uint32_t i = 0; i < depth; ++i) body += below(2) == 0 ? "[" : "{\"a\":";
    if (form == 1) {  // closed: readable up to 127 levels
      body += "0";
      // Walks back over the openers and appends the matching closers, so [{"a":0 gains }]. The
      // index starts at the size before any closer is added, so the closers are never visited.
      for (std::size_t i = body.size(); i-- > 0;) {
        if (body[i] == '[') body += ']';
        if (body[i] == '{') body += '}';
      }
      return {{200, body}, depth > 127, std::nullopt, {}};
    }
    return {{200, body}, true, std::nullopt, {}};  // never closed
  }

  RandomReply huge_number(int serial) {
    // Each is too large for a double, the third only just. Unlike the long integer in
    // ignored_task(), which a double can hold, such a number makes the whole reply fail.
    static const char* const kOutOfRange[] = {
        "1e400", "-1e400", "1.7976931348623159e308",
        "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000"};
    const std::string number = pick(kOutOfRange);
    if (below(2) == 0) {
      return {{200, reply_around({"\"id\":" + number})}, true, std::nullopt, {}};
    }
    // Here the number sits in "code" while the task and its id are well formed; the reply still
    // counts as failed.
    const std::string body = "{\"code\":" + number +
                             ",\"data\":{\"task\":{\"id\":" + std::to_string(unique_id(serial)) +
                             "}}}";
    return {{200, body}, true, std::nullopt, {}};
  }

  RandomReply with_status(int serial) {
    static const int kFailing[] = {400, 401, 403, 404, 405, 418, 429, 500, 502, 503, 504};
    static const int kPassing[] = {200, 201, 202, 203, 300, 301, 302, 303, 307, 308};
    if (below(2) == 0) {
      RandomReply reply = task_reply(serial);
      // Only the status changes, so the id and text that task_reply() expects still hold, for the
      // 3xx values too.
      reply.reply.status = pick(kPassing);
      return reply;
    }
    // The body is a well-formed task, so the status alone makes this reply fail, and its id must
    // not be taken up.
    return {{pick(kFailing), task_text(unique_id(serial), "\"probe\"")}, true, std::nullopt, {}};
  }

  std::mt19937 random_;
  bool min_id_used_ = false;
};

ReplyGenerator::ReplyGenerator(uint32_t seed) : maker_(std::make_unique<Maker>(seed)) {}
// Defaulted here, where Maker is complete, because unique_ptr needs the full type to delete it.
ReplyGenerator::~ReplyGenerator() = default;

RandomReply ReplyGenerator::next(int serial) {
  return maker_->next(serial);
}

}  // namespace veltra::test
