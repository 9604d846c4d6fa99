#include "logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.hpp"
#include "logging/local_time.hpp"

namespace veltra {

Logger::Logger(std::string log_dir, ShutdownFlag* shutdown)
    : log_dir_(std::move(log_dir)), shutdown_(shutdown) {
  create_folders(log_dir_);
}

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

void Logger::log(LogLevel level, std::string_view message) {
  write_line(level, message, false);
}

void Logger::log_last(LogLevel level, std::string_view message) {
  write_line(level, message, true);
}

void Logger::write_line(LogLevel level_value, std::string_view message, bool last) {
  const std::string_view level = level_value == LogLevel::kInfo ? "Info" : "Error";
  const std::string timestamp = local_time_text(shutdown_);
  std::string line;
  line.reserve(timestamp.size() + level.size() + message.size() + 6);
  line.append("[").append(timestamp).append("] [").append(level).append("] ");
  line.append(message).append("\n");

  // A stopping agent writes only its last line: a line whose "date" the stop
  // killed would carry the fallback time after lines with the real one.
  if (!last && shutdown_ != nullptr && shutdown_->is_set()) return;
  MutexLock lock(mutex_);
  if (ended_) return;
  ended_ = last;
  if (fd_ < 0) open_for(timestamp);
  if (fd_ < 0) return;
  append(line);
}

void Logger::append(std::string_view line) {
  // Only this process writes the file (one agent runs per user), and only
  // under mutex_, so the line starts where the file ends now.
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  if (write_all(fd_, line) || start < 0) return;
  // The file is in append mode, so the offset now ends our own bytes. They
  // are taken back only while they are the last in the file: not when
  // another process has appended after them.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat info {};
  if (end > start && ::fstat(fd_, &info) == 0 && info.st_size == end) ::ftruncate(fd_, start);
}

void Logger::open_for(std::string_view timestamp) {
  std::string date(timestamp.substr(0, timestamp.find(' ')));
  date.erase(std::remove(date.begin(), date.end(), '-'), date.end());
  const std::string path = join_path(log_dir_, "log_" + date + ".txt");
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace veltra
