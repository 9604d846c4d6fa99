#include "logging/local_time.hpp"

#include "base/process.hpp"
#include "base/text.hpp"

namespace veltra {

std::string local_time_text(ShutdownFlag* shutdown) {
  const ProcessOutput output = run_captured("date", {"+%Y-%m-%d %H:%M:%S"}, shutdown);
  if (!output.succeeded) return "1970-01-01 00:00:00";
  return std::string(trim(decode_utf8_lossy(output.out)));
}

}  // namespace veltra
