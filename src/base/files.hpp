// Small file-system steps that several parts of the agent share. Safe from
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltra {

/// Appends `part` to `base`, with one "/" between them unless `base` is empty
/// or already ends in "/".
std::string join_path(const std::string& base, const std::string& part);

/// Creates `path` with every missing parent folder, mode 0777 before the
/// umask. Failures are ignored; an existing folder is fine.
void create_folders(const std::string& path);

/// Writes all of `data` to `fd`, continuing after partial writes and
/// interruptions. A failure's text is os_error_text() (base/platform.hpp)
/// of the write that failed; what went out before it stays written.
Result<void> write_all(int fd, std::string_view data);

/// The folder holding `path` ("." when it has none).
std::string parent_folder(const std::string& path);

}  // namespace veltra
