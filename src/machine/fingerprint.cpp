#include "machine/fingerprint.hpp"

#include "base/platform.hpp"

namespace veltra {

std::string fingerprint_input(const MachineInfo& info) {
  return info.hostname + "|" + info.os_version + "|" + std::to_string(info.cpu_count) + "|" +
         info.device_id;
}

std::string fingerprint(const MachineInfo& info) {
  return lower_hex(sha256(fingerprint_input(info)));
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace veltra
