// A preload library that shortens the agent's long waits for tests and
// benchmarks, leaving the shipped program untouched. Its rule is chosen when
// it loads, from VELTRA_SLEEP_RULE:
//
//   divide=<N>     every sleep of a second or more is divided by N (the
//                  default, with N = 1000): the 30-second heartbeat sleep
//                  takes 30 ms, the 300-second ones 300 ms. The agent's
//                  children inherit it. For the tests, which need the whole
//                  schedule fast.
//   heartbeat=<µs> only a sleep of exactly 30 seconds (the heartbeat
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
// A sleep is a nanosleep(), or a poll() on one descriptor alone, as the
// workers wait on the shutdown flag; the agent's other polls (a child and
// its pipes, libcurl's sockets) watch more than one, and keep their time.
//
// It may run once per log line in every "date" a child starts, so it stays
// light: set up by a load-time constructor, before any thread exists, and
// needing nothing beyond the C library (no C++ runtime, no sanitizer
// runtime).
#include <dlfcn.h>
#include <poll.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

namespace {

using NanosleepFn = int (*)(const timespec*, timespec*);
using PollFn = int (*)(pollfd*, nfds_t, int);
using PpollFn = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);

// Written once by load(), read only afterwards.
NanosleepFn real_nanosleep = nullptr;
PollFn real_poll = nullptr;
PpollFn real_ppoll = nullptr;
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
  real_poll = reinterpret_cast<PollFn>(dlsym(RTLD_NEXT, "poll"));
  real_ppoll = reinterpret_cast<PpollFn>(dlsym(RTLD_NEXT, "ppoll"));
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

/// The length that the rule gives a sleep of `request`.
timespec shortened(const timespec& request) {
  if (heartbeat_only) {
    const bool heartbeat = request.tv_sec == 30 && request.tv_nsec == 0;
    return heartbeat ? heartbeat_sleep : request;
  }
  if (request.tv_sec < 1) return request;
  const long long total = (request.tv_sec * 1000000000LL + request.tv_nsec) / divisor;
  return {static_cast<time_t>(total / 1000000000LL), static_cast<long>(total % 1000000000LL)};
}

}  // namespace

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  if (request == nullptr) return real_nanosleep(request, remaining);
  const timespec length = shortened(*request);
  return real_nanosleep(&length, remaining);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeout_ms) {
  if (count != 1 || timeout_ms < 1000 || real_ppoll == nullptr) {
    return real_poll(fds, count, timeout_ms);
  }
  const timespec length = shortened({timeout_ms / 1000, (timeout_ms % 1000) * 1000000L});
  return real_ppoll(fds, count, &length, nullptr);
}
