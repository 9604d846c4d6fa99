// Fuzz target: server_url_from on arbitrary config.json content. A URL may
// only come out of content that is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const auto url = veltra::server_url_from(content);
  if (url && !veltra::is_valid_utf8(content)) std::abort();
  return 0;
}
