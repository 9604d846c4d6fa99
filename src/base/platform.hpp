// The few calls that macOS and Linux make in different ways: facts about and
// settings of the running process, the C library's locale-independent number
// conversion and the system's SHA-256. Each is one function here, with the
// platform choice made only in platform.cpp. Safe from any thread unless a
// function says otherwise; only the "C" locale object is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

/// The double nearest to the decimal number `text` (NUL-terminated), read
/// in the "C" locale whatever locale the process has set, exactly as strtod
/// reads it: plus or minus HUGE_VAL when the number is too large for a
/// double, zero (with the sign) or a subnormal value when it is too small.
double parse_c_double(const char* text);

/// The 32 bytes of the SHA-256 digest of `data`, from the system's crypto
/// library (CommonCrypto on macOS, OpenSSL's libcrypto elsewhere).
std::string sha256(std::string_view data);

}  // namespace veltra
