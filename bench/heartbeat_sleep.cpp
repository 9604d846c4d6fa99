// A preload library that lets the heartbeat worker run back to back while the
// agent's other waits keep their real length: every nanosleep() of exactly
// 30 seconds (the heartbeat period) sleeps VELTRA_BENCH_HEARTBEAT_SLEEP_US
// microseconds instead (default 1000); other sleeps pass unchanged.
//
// The test suite's fast-sleep preload divides every wait by the same factor,
// so the 300 s policy and update periods shrink with the 30 s one; a
// heartbeat cycle, which waits for six date processes, then takes far longer
// than the shortened policy period and the policy worker runs several times
// per heartbeat. Keeping the other waits real leaves heartbeat cycles alone
// in the measurement: the policy worker first runs after 10 s, the update
// worker once early (its first wait is 30 s) and then after 300 s.
//
// It takes itself out of the environment as it loads, so the agent's children
// (the date processes above all) start exactly as under the shipped agent:
// loading even a small library into each date adds a measurable part to its
// cost. It uses no C++ runtime, so even a child that does load it maps
// nothing more than this small library.
//
//   LD_PRELOAD=libveltra_heartbeat_sleep.so veltra-agent
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

namespace {

using NanosleepFn = int (*)(const timespec*, timespec*);

// Set once when the library loads, before the agent starts any thread.
NanosleepFn real_nanosleep = nullptr;
timespec heartbeat_sleep{0, 1000 * 1000};

__attribute__((constructor)) void load() {
  real_nanosleep = reinterpret_cast<NanosleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
  if (const char* text = std::getenv("VELTRA_BENCH_HEARTBEAT_SLEEP_US")) {
    const long micros = std::strtol(text, nullptr, 10);
    if (micros >= 0) heartbeat_sleep = {micros / 1000000, (micros % 1000000) * 1000};
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("VELTRA_BENCH_HEARTBEAT_SLEEP_US");
}

}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  const bool heartbeat = request != nullptr && request->tv_sec == 30 && request->tv_nsec == 0;
  return real_nanosleep(heartbeat ? &heartbeat_sleep : request, remaining);
}
