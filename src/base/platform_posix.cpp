// The platform functions of src/base/platform.hpp that macOS and Linux
// implement alike, with POSIX calls and the locale extensions both have.
#include <locale.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cstdlib>

#include "base/platform.hpp"

namespace veltra {

ChildWatch::~ChildWatch() {
  if (handle_ >= 0) ::close(handle_);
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
