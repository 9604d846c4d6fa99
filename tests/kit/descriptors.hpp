// Test kit (see temp_dir.hpp): sockets and pipes that no child inherits. The
// tests and the benchmarks start programs while other threads of theirs
// serve connections; a descriptor a child inherited would keep a connection
// open after the server closed it. Linux makes each descriptor
// close-on-exec as it is made (descriptors_linux.cpp); macOS, which has
// neither SOCK_CLOEXEC (up to macOS 15) nor accept4() nor pipe2(), right
// after it is made (descriptors_macos.cpp), so a child started in that
// instant by another thread could still inherit it. Safe from any thread.
#pragma once

namespace veltra::test {

/// A close-on-exec socket(`domain`, `type`, 0); -1 with errno set when
/// there is none.
int cloexec_socket(int domain, int type);

/// The next connection on `listener`, close-on-exec; -1 with errno set when
/// there is none.
int cloexec_accept(int listener);

/// A pipe, both ends close-on-exec, into `ends` (read end first). False
/// with errno set when there is none; then `ends` is untouched.
bool cloexec_pipe(int (&ends)[2]);

}  // namespace veltra::test
