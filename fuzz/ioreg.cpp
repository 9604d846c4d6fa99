// Fuzz target: device_id_from_ioreg on ioreg output. The bytes are decoded
// the way tool_output() hands it over, ill-formed UTF-8 replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "machine/machine_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output =
      veltra::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::optional<std::string> id = veltra::device_id_from_ioreg(output);
  if (!id) return 0;
  if (id->empty() || id->find('"') != std::string::npos || output.find(*id) == std::string::npos) {
    std::abort();
  }
  return 0;
}
