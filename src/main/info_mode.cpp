/*
 * Collects the configuration and machine record, joins them into one text of "name: value" lines
 * and writes that to standard output in one call.
 */
#include "main/info_mode.hpp"

#include <unistd.h>

#include "base/files.hpp"
#include "machine/fingerprint.hpp"
#include "main/modes.hpp"

namespace veltra {

std::string device_report(const Config& config, const MachineInfo& info) {
  std::string report;
  report += "server_url: " + config.server_url + "\n";
  report += "device_id: " + info.device_id + "\n";
  report += "hostname: " + info.hostname + "\n";
  report += "ip: " + info.ip + "\n";
  report += "mac: " + info.mac + "\n";
  // sw_vers output comes untrimmed, so a line feed at its end stays in the report and a blank line
  // follows.
  report += "os_version: " + info.os_version + "\n";
  report += "cpu_count: " + std::to_string(info.cpu_count) + "\n";
  report += "fingerprint: " + fingerprint(info) + "\n";
  return report;
}

int info_mode() {
  const Config config = Config::load();
  const MachineInfo info = collect();
  const std::string report = device_report(config, info);
  write_all(STDOUT_FILENO, report);
  return 0;
}

}  // namespace veltra
