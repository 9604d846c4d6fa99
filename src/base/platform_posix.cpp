// The platform functions of src/base/platform.hpp that macOS and Linux
// implement alike, with POSIX calls and the locale extensions both have.
#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cstdlib>
#include <cstring>

#include "base/platform.hpp"

namespace veltra {
namespace {

// The text of either strerror_r: the POSIX one returns a status and fills the
// buffer, the GNU one (glibc) returns the text, which may be a static one.
[[maybe_unused]] const char* description(int /*status*/, const char* buffer) {
  return buffer;
}
[[maybe_unused]] const char* description(const char* text, const char* /*buffer*/) {
  return text;
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256] = {};
  const char* text = description(::strerror_r(error_number, buffer, sizeof buffer), buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

double parse_c_double(const char* text) {
  // Made once and kept: a locale object is safe to share between threads.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  // Only an exhausted allocator fails to make the "C" locale, and the agent
  // never changes its own locale from "C".
  if (c_locale == locale_t{}) return std::strtod(text, nullptr);
  return ::strtod_l(text, nullptr, c_locale);
}

}  // namespace veltra
