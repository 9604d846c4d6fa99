// The device report of the info mode.
#pragma once

#include <string>

#include "config/config.hpp"
#include "machine/machine_info.hpp"

namespace veltra {

/// The eight report lines, each value inserted unchanged; the fingerprint last.
std::string device_report(const Config& config, const MachineInfo& info);

}  // namespace veltra
