#include "support/reader_errors.hpp"

#include <cstddef>

namespace veltra::test {

bool is_json_reader_error(std::string_view message) {
  static constexpr std::string_view kDescriptions[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  const auto is_number = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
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

}  // namespace veltra::test
