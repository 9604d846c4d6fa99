// The JSON value type of the whole program, and its strict reader.
//
// Values are nlohmann::json: objects are maps ordered by key byte by byte, and
// numbers stay unsigned, signed or floating as they were read. Bodies are
// written with write_json(). Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltra {

using Json = nlohmann::json;

/// Reads `text` as exactly one JSON document (RFC 8259), surrounded only by
/// spaces, tabs, line feeds and carriage returns. A byte-order mark, comments
/// and trailing commas are errors; of a key given twice the last one wins;
/// at most 127 levels of arrays and objects are read. An integer without sign
/// that fits 64 bits is kept unsigned, a negative one that fits is kept
/// signed, every other number is the nearest double (zero when too small for
/// one, an error when too large). Strings must be well-formed UTF-8 without
/// raw control characters; escaped surrogate pairs become one character.
/// Reading never recurses deeper than the nesting limit, whatever the input,
/// and never throws but for lack of memory. On failure the error text is the
/// reader's message, "<description> at line <L> column <C>", e.g.
/// "EOF while parsing a value at line 1 column 0" for empty input.
Result<Json> read_json(std::string_view text);

/// The keys that lead from the top-level object down to one member of a
/// document, e.g. {"data", "task", "id"}.
using JsonPath = std::vector<std::string_view>;

/// Reads `text` exactly as read_json() does, with the same checks, outcome,
/// error text and position for every input, but builds only the members that
/// `paths` (at most 64) lead to, so that the memory it takes does not grow
/// with the text: an object through which a path goes holds just the members
/// named next on a path, and a number, string, boolean or null at the end of
/// a path is kept. Arrays, objects at the end of a path and everything off
/// the paths are read and checked but not kept: they are left out of their
/// object (a later member of the same name still replaces an earlier one),
/// and a top-level value that is not kept reads as null. A kept string
/// longer than `max_string_bytes` holds only the whole characters that fit
/// in that many bytes.
Result<Json> read_json_members(
    std::string_view text, std::span<const JsonPath> paths,
    std::size_t max_string_bytes = std::numeric_limits<std::size_t>::max());

/// Compact UTF-8 text of `value`, members in key order. Ill-formed UTF-8 in a
/// string is replaced with U+FFFD instead of failing.
std::string write_json(const Json& value);

}  // namespace veltra
