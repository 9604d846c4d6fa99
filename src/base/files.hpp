// Small file-system steps that several parts of the agent share. Safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace veltra {

/// Appends `part` to `base`, with one "/" between them unless `base` is empty
/// or already ends in "/".
std::string join_path(const std::string& base, const std::string& part);

/// Creates `path` with every missing parent folder, mode 0777 before the
/// umask. Failures are ignored; an existing folder is fine.
void create_folders(const std::string& path);

/// Writes all of `data` to `fd`, continuing after partial writes and
/// interruptions. Returns 0, or the errno of the write that failed. When
/// `written` is given it receives the number of bytes that went out, also
/// after a failure.
int write_all(int fd, std::string_view data, size_t* written = nullptr);

/// The system's description of `error_number` followed by " (os error N)",
/// e.g. "Permission denied (os error 13)".
std::string os_error_text(int error_number);

/// The folder holding `path` ("." when it has none).
std::string parent_folder(const std::string& path);

}  // namespace veltra
