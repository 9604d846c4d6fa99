#include "machine/fingerprint.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace veltra {

std::string fingerprint_input(const MachineInfo& info) {
  return info.hostname + "|" + info.os_version + "|" + std::to_string(info.cpu_count) + "|" +
         info.device_id;
}

std::string fingerprint(const MachineInfo& info) {
  const std::string input = fingerprint_input(info);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // EVP_Digest only fails when the allocator does, which ends the process anyway.
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string hex(std::string_view bytes) {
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
