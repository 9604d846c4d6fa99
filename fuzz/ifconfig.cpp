// Fuzz target: mac_from_ifconfig and ip_from_ipconfig on tool output. The
// bytes are decoded the way tool_output() hands it over, ill-formed UTF-8
// replaced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "machine/machine_info.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output =
      veltra::decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto mac = veltra::mac_from_ifconfig(output);
  if (mac && output.find(*mac) == std::string::npos) std::abort();
  const auto ip = veltra::ip_from_ipconfig(output);
  if (ip && ip->find('.') == std::string::npos) std::abort();
  return 0;
}
