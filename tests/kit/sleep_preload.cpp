// A preload library that shortens the agent's long waits for tests and
// benchmarks, leaving the shipped program untouched. Its rule is chosen when
// it loads, from VELTRA_SLEEP_RULE:
//
//   divide=<N>     every nanosleep() of a second or more is divided by N
//                  (the default, with N = 1000): the 30-second heartbeat
//                  sleep takes 30 ms, the 300-second ones 300 ms. The
//                  agent's children inherit it. For the tests, which need
//                  the whole schedule fast.
//   heartbeat=<µs> only a nanosleep() of exactly 30 seconds (the heartbeat
//                  period, and the update worker's first wait, which is as
//                  long) sleeps <µs> microseconds instead; other waits
//                  keep their length. It takes itself out of the
//                  environment as it loads, so the agent's children (the
//                  date runs above all) start exactly as under the shipped
//                  agent. For the benchmarks, which measure heartbeat cycles
//                  back to back and alone: with every wait divided, the
//                  policy period (300 s) would shrink with the heartbeat's
//                  and run several times per heartbeat.
//
//   LD_PRELOAD=libveltra_sleep_preload.so VELTRA_SLEEP_RULE=divide=1000 veltra-agent
//
// It may run once per log line in every "date" a child starts, so it stays
// light: set up by a load-time constructor, before any thread exists, and
// needing nothing beyond the C library (no C++ runtime, no sanitizer
// runtime).
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

namespace {

using NanosleepFn = int (*)(const timespec*, timespec*);

// Written once by load(), read only afterwards.
NanosleepFn real_nanosleep = nullptr;
long divisor = 1000;          // under "divide"
bool heartbeat_only = false;  // under "heartbeat"
timespec heartbeat_sleep{0, 1000 * 1000};

/// The number after `prefix` in `rule`, or -1 when `rule` does not start
/// with it or no number follows.
long value_after(const char* rule, const char* prefix) {
  const std::size_t length = std::strlen(prefix);
  if (std::strncmp(rule, prefix, length) != 0) return -1;
  char* end = nullptr;
  const long value = std::strtol(rule + length, &end, 10);
  return end != rule + length && *end == '\0' ? value : -1;
}

__attribute__((constructor)) void load() {
  real_nanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
  const char* rule = std::getenv("VELTRA_SLEEP_RULE");
  if (rule == nullptr) return;
  if (const long micros = value_after(rule, "heartbeat="); micros >= 0) {
    heartbeat_only = true;
    heartbeat_sleep = {micros / 1000000, (micros % 1000000) * 1000};
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("VELTRA_SLEEP_RULE");
  } else if (const long parsed = value_after(rule, "divide="); parsed > 0) {
    divisor = parsed;
  }
}

}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  if (heartbeat_only) {
    const bool heartbeat = request != nullptr && request->tv_sec == 30 && request->tv_nsec == 0;
    return real_nanosleep(heartbeat ? &heartbeat_sleep : request, remaining);
  }
  if (request == nullptr || request->tv_sec < 1) return real_nanosleep(request, remaining);
  const long long total = (request->tv_sec * 1000000000LL + request->tv_nsec) / divisor;
  const timespec shortened{static_cast<time_t>(total / 1000000000LL),
                           static_cast<long>(total % 1000000000LL)};
  return real_nanosleep(&shortened, remaining);
}
