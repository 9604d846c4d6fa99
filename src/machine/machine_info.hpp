// Which Mac the agent runs on: host name, macOS version, processor count,
// hardware UUID, IPv4 and Ethernet address, gathered from system calls and
// the macOS tools found through PATH. Collecting never fails: whatever cannot
// be obtained gets a fixed fallback, and nothing is logged or printed. The
// record is immutable once collected and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/shutdown.hpp"

namespace veltra {

struct MachineInfo {
  std::string hostname;    // "unknown" when gethostname fails
  std::string os_version;  // sw_vers output, untrimmed; empty when it fails
  std::string device_id;   // IOPlatformUUID from ioreg; empty when not found
  std::string ip;          // first IPv4 address of en0, en1; "127.0.0.1"
  std::string mac;         // first Ethernet address of en0, en1; empty
  uint64_t cpu_count = 1;  // online logical processors; never 0
};

/// Runs the tools one after another (sw_vers, ioreg, ipconfig, ifconfig) and
/// blocks until each has ended. A tool still running after 10 seconds is
/// killed and counts as failed, so this takes at most a minute; with
/// `shutdown`, each stops with that flag too (base/process.hpp).
MachineInfo collect(ShutdownFlag* shutdown = nullptr);

/// Standard output of the tool `program` decoded as UTF-8 (ill-formed
/// sequences become U+FFFD), untrimmed; nothing when the program cannot be
/// run, does not exit with code 0 or is killed at the time limit of
/// run_captured. Blocks until it has ended; with `shutdown`, stops with it.
std::optional<std::string> tool_output(const std::string& program,
                                       const std::vector<std::string>& args,
                                       ShutdownFlag* shutdown = nullptr);

/// The quoted value after "IOPlatformUUID" on the first line of ioreg output
/// that has a non-empty one.
std::optional<std::string> device_id_from_ioreg(std::string_view output);

/// The trimmed ipconfig output when it holds a full stop.
std::optional<std::string> ip_from_ipconfig(std::string_view output);

/// The address of the first "ether " line of ifconfig output.
std::optional<std::string> mac_from_ifconfig(std::string_view output);

}  // namespace veltra
