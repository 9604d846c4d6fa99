// Fuzz target: read_json on arbitrary bytes. A failure must carry one of the
// reader's descriptions and a position; a success must survive write_json and
// a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "support/reader_errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const veltra::Result<veltra::Json> first = veltra::read_json(text);
  if (!first.ok()) {
    if (!veltra::test::is_json_reader_error(first.error())) std::abort();
    return 0;
  }
  const std::string written = veltra::write_json(first.value());
  const veltra::Result<veltra::Json> second = veltra::read_json(written);
  if (!second.ok() || second.value() != first.value()) std::abort();
  return 0;
}
