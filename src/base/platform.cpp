#include "base/platform.hpp"

#include <climits>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#include <mach-o/dyld.h>
#include <xlocale.h>
#else
#include <openssl/sha.h>
#include <unistd.h>
#endif
#include <locale.h>
#include <stdlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace veltra {

#if defined(__APPLE__)

std::optional<std::string> executable_path() {
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> raw(size + 1, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  // The raw path may hold symbolic links and "..": launchd wants the real file.
  char* resolved = ::realpath(raw.data(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string path(resolved);
  std::free(resolved);
  return path;
}

#else

std::optional<std::string> executable_path() {
  // readlink does not say whether it truncated, so grow until the answer fits.
  for (size_t size = PATH_MAX;; size *= 2) {
    std::vector<char> buffer(size);
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < buffer.size()) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
  }
}

#endif

void share_one_heap() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_large_blocks() {
#if defined(__GLIBC__)
  // glibc's initial values; setting them turns their dynamic growth off.
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
#endif
}

double parse_c_double(const char* text) {
  // Made once and kept: a locale object is safe to share between threads.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
  // Only an exhausted allocator fails to make the "C" locale, and the agent
  // never changes its own locale from "C".
  if (c_locale == locale_t{}) return std::strtod(text, nullptr);
  return ::strtod_l(text, nullptr, c_locale);
}

std::string sha256(std::string_view data) {
#if defined(__APPLE__)
  unsigned char digest[CC_SHA256_DIGEST_LENGTH];
  ::CC_SHA256(data.data(), static_cast<CC_LONG>(data.size()), digest);
#else
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
#endif
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

}  // namespace veltra
