// The agent's log: one text file in the log folder, one line per event,
// "[timestamp] [level] message". The file is opened by the first line that
// can be written, named after that line's date (log_YYYYMMDD.txt), and kept
// open for the life of the Logger.
//
// Thread safety: log() may be called from any number of threads at once;
// each call appends one whole line or nothing. Nothing under the lock can
// throw, and a thread unwound while holding it releases it, so the Logger
// stays usable. Every failure is silent.
//
// A line that a full disk cuts short is taken back (the file is cut back to
// where the line began), so the file never holds half a line, and lines
// written once there is room again start on a line of their own.
#pragma once

#include <string>
#include <string_view>

#include "base/mutex.hpp"
#include "base/shutdown.hpp"

namespace veltra {

/// The level of a log line: written "Info" or "Error".
enum class LogLevel { kInfo, kError };

class Logger {
 public:
  /// Creates `log_dir` with its missing parents (0777 before the umask),
  /// ignoring failures. Opens no file yet. With `shutdown`, which must
  /// outlive the Logger, lines stop with it (see log()).
  explicit Logger(std::string log_dir, ShutdownFlag* shutdown = nullptr);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  /// Appends one line. Runs "date" for the timestamp before taking the lock;
  /// when the file cannot be opened the line is lost and the next call tries
  /// again. Once the shutdown flag is set, writes nothing: only log_last()
  /// still does, and the "date" of a line stops with the flag.
  void log(LogLevel level, std::string_view message);

  /// Appends one line as log() does, as the last: every later call, from any
  /// thread, writes nothing. For the agent's last words while its workers
  /// may still be finishing a step.
  void log_last(LogLevel level, std::string_view message);

 private:
  // Opens the file named after `timestamp`.
  void open_for(std::string_view timestamp) REQUIRES(mutex_);
  // Appends `line` to the open file, or nothing.
  void append(std::string_view line) REQUIRES(mutex_);
  // Writes "[timestamp] [level] message" unless the last line was written;
  // then, if `last`, lets no later line through.
  void write_line(LogLevel level, std::string_view message, bool last);

  const std::string log_dir_;
  ShutdownFlag* const shutdown_;  // may be null
  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_) = -1;         // once open, never closed before destruction
  bool ended_ GUARDED_BY(mutex_) = false;  // the last line was written
};

}  // namespace veltra
