// The few calls that macOS and Linux make in different ways: facts about and
// settings of the running process, how a child process gets its descriptors
// and is waited for, the system's text for an error number, the C library's
// locale-independent number conversion and the system's SHA-256. Each is one
// function (or one small class) here, implemented once in platform_macos.cpp
// and once in platform_linux.cpp (CMakeLists.txt builds the one for the
// target), or, where both systems do it alike, once in platform_posix.cpp.
// Safe from any thread unless a function says otherwise; only the "C" locale
// object is kept between calls.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace veltra {

/// The absolute path of the running executable, symbolic links resolved, as
/// the raw bytes the system gives. Nothing when the system cannot tell.
std::optional<std::string> executable_path();

/// Opens a pipe whose two ends are both close-on-exec: [0] the read end, [1]
/// the write end, both the caller's to close. Fails, with nothing opened,
/// when the system refuses (out of descriptors).
Result<std::array<int, 2>> open_pipe();

/// Adds to `actions`, after the actions already there, what makes a child
/// started with them keep exactly descriptors 0, 1 and 2 (as the earlier
/// actions leave them) and no other, even one that a library opened without
/// close-on-exec. Gives the flags that posix_spawnattr_setflags must then be
/// given as well. Call last, just before posix_spawn.
short keep_only_standard_descriptors(posix_spawn_file_actions_t& actions);

/// A child process and the descriptors its runner reads, watched together:
/// one blocking call waits for whichever comes first of data (or an end) on
/// a descriptor, the end of the child, and a time limit, and nothing wakes
/// it while none of them happens (Linux: a pidfd polled beside the
/// descriptors; macOS: a kqueue holding the descriptors and the child's
/// exit, one that an earlier watch left empty when there is one). Belongs
/// to the one thread that runs the child.
class ChildWatch {
 public:
  /// The most descriptors one watch takes.
  static constexpr size_t kMaxDescriptors = 8;

  /// What one wait saw.
  struct Seen {
    /// The child has ended (or is ending): waitpid for it returns at once.
    bool child_ended = false;
    /// Bit k: descriptor k of the watch has data, its end or an error.
    unsigned readable = 0;
  };

  /// Watches the child `pid`, which must not have been reaped, and `fds`
  /// (at most kMaxDescriptors; -1 entries are skipped), which must stay open
  /// while watched.
  ChildWatch(pid_t pid, std::span<const int> fds);
  /// Stops watching; the descriptors stay open, as the caller's. On macOS
  /// the kqueue is left empty for a later watch, or closed.
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  /// False when the system gave no means to watch the child (macOS: no
  /// kqueue, the process is out of descriptors, or the kqueue refused the
  /// child at the first wait); wait() must not be called then.
  bool usable() const;
  /// Blocks until the child has ended, a watched descriptor is readable, or
  /// `timeout` has passed; a signal may end it early with nothing seen.
  Seen wait(std::chrono::milliseconds timeout);
  /// Starts watching `fd` as descriptor `k`, which was -1 until now. A
  /// descriptor the system refuses to watch (macOS) stays unwatched: only
  /// the child's end and the time limit end the wait then.
  void add(size_t k, int fd);
  /// Stops watching descriptor `k` (its end has been read).
  void forget(size_t k);

 private:
  std::vector<int> fds_;  // -1: not watched
  int handle_ = -1;       // the pidfd (Linux) or the kqueue (macOS); -1 if none
#if defined(__APPLE__)
  pid_t pid_;
  // The kqueue has been given what it watches (by the first wait); the child
  // has been seen to end, which the kqueue tells once.
  bool registered_ = false;
  bool ended_ = false;
#endif
};

/// How long the system has been awake, on the clock that ChildWatch::wait
/// measures its time-out with: it stops while the machine sleeps (macOS:
/// CLOCK_UPTIME_RAW, the clock of a kqueue's time-out; Linux: CLOCK_MONOTONIC,
/// the clock of poll's). A deadline taken from it passes as the wait's own
/// time-outs do, where std::chrono::steady_clock (on macOS one that counts
/// on during sleep) would run out across a sleep of the machine.
std::chrono::nanoseconds awake_time();

/// The system's description of `error_number` followed by " (os error N)",
/// e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

/// The double nearest to the decimal number `text` (NUL-terminated), read
/// in the "C" locale whatever locale the process has set, exactly as strtod
/// reads it: plus or minus HUGE_VAL when the number is too large for a
/// double, zero (with the sign) or a subnormal value when it is too small.
double parse_c_double(const char* text);

/// The 32 bytes of the SHA-256 digest of `data`, from the system's crypto
/// library (CommonCrypto on macOS, OpenSSL's libcrypto elsewhere).
std::string sha256(std::string_view data);

}  // namespace veltra
