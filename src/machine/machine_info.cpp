#include "machine/machine_info.hpp"

#include <unistd.h>

#include <array>

#include "base/process.hpp"
#include "base/text.hpp"

namespace veltra {
namespace {

// Tried in this order; the first to give a value wins.
constexpr std::array<const char*, 2> kInterfaces = {"en0", "en1"};

std::string host_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size()) != 0) return "unknown";
  // A name cut to fit may lack its ending zero, so the view spans the whole buffer and the search
  // for the zero stays inside it.
  const std::string_view name(buffer.data(), buffer.size());
  return decode_utf8_lossy(name.substr(0, name.find('\0')));
}

uint64_t online_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? static_cast<uint64_t>(count) : 1;
}

std::string first_ip(ShutdownFlag* shutdown) {
  for (const char* interface : kInterfaces) {
    const std::optional<std::string> output =
        tool_output("ipconfig", {"getifaddr", interface}, shutdown);
    if (auto ip = ip_from_ipconfig(output.value_or(""))) return *ip;
  }
  return "127.0.0.1";
}

std::string first_mac(ShutdownFlag* shutdown) {
  for (const char* interface : kInterfaces) {
    const std::optional<std::string> output = tool_output("ifconfig", {interface}, shutdown);
    if (auto mac = mac_from_ifconfig(output.value_or(""))) return *mac;
  }
  return "";
}

}  // namespace

std::optional<std::string> tool_output(const std::string& program,
                                       const std::vector<std::string>& args,
                                       ShutdownFlag* shutdown) {
  const ProcessOutput output = run_captured(program, args, shutdown);
  if (!output.succeeded) return std::nullopt;
  return decode_utf8_lossy(output.out);
}

std::optional<std::string> device_id_from_ioreg(std::string_view output) {
  static constexpr std::string_view kKey = "IOPlatformUUID";
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    const size_t key = line.find(kKey);
    if (key == std::string_view::npos) continue;
    const size_t key_close = line.find('"', key);
    if (key_close == std::string_view::npos) continue;
    const size_t value_open = line.find('"', key_close + 1);
    if (value_open == std::string_view::npos) continue;
    const size_t value_close = line.find('"', value_open + 1);
    if (value_close == std::string_view::npos || value_close == value_open + 1) continue;
    return std::string(line.substr(value_open + 1, value_close - value_open - 1));
  }
  return std::nullopt;
}

std::optional<std::string> ip_from_ipconfig(std::string_view output) {
  const std::string_view trimmed = trim(output);
  if (trimmed.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> mac_from_ifconfig(std::string_view output) {
  static constexpr std::string_view kPrefix = "ether ";
  for (std::string_view line : split_lines(output)) {
    line = trim(line);
    if (line.starts_with(kPrefix)) return std::string(trim(line.substr(kPrefix.size())));
  }
  return std::nullopt;
}

MachineInfo collect(ShutdownFlag* shutdown) {
  MachineInfo info;
  info.hostname = host_name();
  info.os_version = tool_output("sw_vers", {"-productVersion"}, shutdown).value_or("");
  info.cpu_count = online_processors();
  const std::optional<std::string> ioreg =
      tool_output("ioreg", {"-rd1", "-c", "IOPlatformExpertDevice"}, shutdown);
  info.device_id = device_id_from_ioreg(ioreg.value_or("")).value_or("");
  info.ip = first_ip(shutdown);
  info.mac = first_mac(shutdown);
  return info;
}

}  // namespace veltra
