// The few facts about and settings of the running process that macOS and
// Linux handle in different ways. Each is one function here, with the
// platform choice made only in platform.cpp. Safe from any thread unless a
// function says otherwise; nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace veltra {

/// The absolute path of the running executable, symbolic links resolved, as
/// the raw bytes the system gives. Nothing when the system cannot tell.
std::optional<std::string> executable_path();

/// Makes all threads allocate from one shared heap where the C library would
/// give each thread a heap of its own (glibc); does nothing elsewhere. The
/// resident agent's threads make a few requests a minute, so they never
/// contend for the heap, while a heap per thread keeps tens of KiB of memory
/// written for each worker. Call before the second thread starts.
void share_one_heap();

/// Makes the C library give every block of 128 KiB or more back to the system
/// as soon as it is freed (glibc: fixes its mmap and trim thresholds, which it
/// would otherwise raise to the size of the largest block freed so far, so
/// that a reply body of up to 10 MiB would stay written in the heap after
/// use); does nothing elsewhere. Call before the second thread starts.
void return_large_blocks();

/// Whether the peer of the TCP socket `socket` has reset the connection, as
/// opposed to closing it in order or not at all. False when the system
/// cannot tell.
bool was_reset_by_peer(int socket);

}  // namespace veltra
