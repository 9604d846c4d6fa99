// UTF-8 helpers for text that comes from the system: tool output, host
// names, paths. Pure functions; safe from any thread.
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

/// Removes leading and trailing characters with the Unicode White_Space
/// property. The input is expected to be well-formed UTF-8.
std::string_view trim(std::string_view text);

/// Cuts `text` at each line feed; a carriage return right before the line
/// feed goes with it. A last line without a line feed counts as a line, the
/// empty rest after a final line feed does not.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace veltra
