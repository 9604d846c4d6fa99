// UTF-8 helpers for text that comes from outside: tool output, host names,
// paths, and what a server sends that ends up in the log. Pure functions;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltra {

/// Length of the well-formed UTF-8 character that starts at `bytes[at]`, or,
/// negated, the length of the maximal ill-formed subsequence there (which
/// reaches the end of `bytes` when the input stops inside a character).
/// `at` must be inside `bytes`. No overlongs, surrogates or values above
/// U+10FFFF are well-formed.
int utf8_sequence_length(std::string_view bytes, size_t at);

/// True when `bytes` is well-formed UTF-8 as a whole.
bool is_valid_utf8(std::string_view bytes);

/// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence
/// with one U+FFFD. Well-formed input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

/// `text` as it may stand inside one log line: the C0 controls as "\n",
/// "\r", "\t" or "\u00xx", and DEL, the C1 controls (U+0080-U+009F), the
/// line and paragraph separators (U+2028, U+2029) and the bidirectional
/// formatting characters (U+061C, U+200E, U+200F, U+202A-U+202E,
/// U+2066-U+2069) as "\u" and four lower-case hex digits, so that text from
/// a server can neither start a line of its own nor hide or reorder the rest
/// of one in a viewer. Each maximal ill-formed UTF-8 subsequence becomes
/// U+FFFD; everything else is kept as it is.
std::string escape_for_log(std::string_view text);

/// `text` when it has at most `max_bytes` bytes; otherwise its longest
/// prefix of whole characters within `max_bytes` bytes followed by "…"
/// (U+2026). The input is expected to be well-formed UTF-8.
std::string shorten(std::string_view text, size_t max_bytes);

/// Removes leading and trailing characters with the Unicode White_Space
/// property. The input is expected to be well-formed UTF-8.
std::string_view trim(std::string_view text);

/// Cuts `text` at each line feed; a carriage return right before the line
/// feed goes with it. A last line without a line feed counts as a line, the
/// empty rest after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace veltra
