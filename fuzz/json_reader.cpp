// Fuzz target: read_json on arbitrary bytes. A failure must carry one of the
// reader's descriptions and a position; a success must survive write_json and
// a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace {

constexpr std::string_view kDescriptions[] = {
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

bool is_reader_message(const std::string& text) {
  const size_t at = text.find(" at line ");
  if (at == std::string::npos || text.find(" column ", at) == std::string::npos) return false;
  for (const std::string_view description : kDescriptions) {
    if (std::string_view(text).substr(0, at) == description) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const veltra::Result<veltra::Json> first = veltra::read_json(text);
  if (!first.ok()) {
    if (!is_reader_message(first.error())) std::abort();
    return 0;
  }
  const std::string written = veltra::write_json(first.value());
  const veltra::Result<veltra::Json> second = veltra::read_json(written);
  if (!second.ok() || second.value() != first.value()) std::abort();
  return 0;
}
