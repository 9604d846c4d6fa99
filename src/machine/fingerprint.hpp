// The device fingerprint: SHA-256 over host name, macOS version, processor
// count and device identifier. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "machine/machine_info.hpp"

namespace veltra {

/// The text that is hashed: "hostname|os_version|cpu_count|device_id", each
/// value exactly as the record holds it.
std::string fingerprint_input(const MachineInfo& info);

/// 64 lower-case hexadecimal digits of the SHA-256 of fingerprint_input().
std::string fingerprint(const MachineInfo& info);

/// Two lower-case hexadecimal digits per byte, in order.
std::string lower_hex(std::string_view bytes);

}  // namespace veltra
