// A preload library that speeds up the agent's schedule for tests and
// benchmarks, leaving the shipped program untouched: every nanosleep() of a
// second or more is divided by VELTRA_TEST_SLEEP_DIVISOR (default 1000), so
// the 30-second heartbeat sleep takes 30 ms. Shorter sleeps pass unchanged.
//
//   LD_PRELOAD=libveltra_fast_sleep.so VELTRA_TEST_SLEEP_DIVISOR=1000 veltra-agent
//
// The agent's children inherit the preload, and it runs once per log line in
// every "date" they start, so it stays light: set up by a load-time
// constructor, before any thread exists, and needing nothing beyond the C
// library (no C++ runtime, no sanitizer runtime).
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using NanosleepFn = int (*)(const timespec*, timespec*);

// Written once by load(), read only afterwards.
NanosleepFn real_nanosleep = nullptr;
long divisor = 1000;

__attribute__((constructor)) void load() {
  real_nanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
  const char* text = std::getenv("VELTRA_TEST_SLEEP_DIVISOR");
  const long parsed = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  if (parsed > 0) divisor = parsed;
}

}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  if (request == nullptr || request->tv_sec < 1) return real_nanosleep(request, remaining);
  const long long total = (request->tv_sec * 1000000000LL + request->tv_nsec) / divisor;
  const timespec shortened{static_cast<time_t>(total / 1000000000LL),
                           static_cast<long>(total % 1000000000LL)};
  return real_nanosleep(&shortened, remaining);
}
