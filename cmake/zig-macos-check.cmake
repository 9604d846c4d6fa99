# The Zig macOS toolchain (zig-macos.cmake) for everything a Mac builds: the
# agent and also the tests and the tools, whose third-party headers
# (GoogleTest, cpp-httplib, OpenSSL) a Mac gets from Homebrew. Here they come
# from this machine's packages, through a second root of links that holds
# those headers and nothing else, so that no Linux C library header can stand
# in for a macOS one. This machine's libraries are Linux ones: a tree
# configured with this file compiles for macOS (scripts/check-macos-sources
# compiles every file of it) but does not link its tests.
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
# Nothing links, not even CMake's checks of the compiler: Zig would first
# build libc++ for the target.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_check_root "${VELTRA_MACOS_ROOT}/check-sysroot")
file(GLOB _multiarch LIST_DIRECTORIES true /usr/lib/*-linux-gnu)
foreach(_needed IN ITEMS /usr/include/gtest /usr/include/gmock /usr/include/httplib.h
                         /usr/include/openssl/ssl.h)
  if(NOT EXISTS "${_needed}" OR NOT _multiarch)
    message(FATAL_ERROR "${_needed} is missing: run scripts/setup")
  endif()
endforeach()
list(GET _multiarch 0 _multiarch)
get_filename_component(_triplet "${_multiarch}" NAME)

# OpenSSL's headers are split between /usr/include/openssl and the
# architecture's folder (configuration.h); one folder of links joins them.
file(GLOB _openssl_headers /usr/include/openssl/*.h /usr/include/${_triplet}/openssl/*.h)
set(_links "/usr/include/gtest|usr/include/gtest" "/usr/include/gmock|usr/include/gmock"
           "/usr/include/httplib.h|usr/include/httplib.h")
foreach(_header IN LISTS _openssl_headers)
  get_filename_component(_name "${_header}" NAME)
  list(APPEND _links "${_header}|usr/include/openssl/${_name}")
endforeach()
# The libraries only let find_package() succeed; nothing links against them.
foreach(_library IN ITEMS libgtest.a libgtest_main.a libgmock.a libgmock_main.a libssl.a libcrypto.a)
  list(APPEND _links "${_multiarch}/${_library}|usr/lib/${_library}")
endforeach()
file(MAKE_DIRECTORY "${_check_root}/usr/include/openssl" "${_check_root}/usr/lib/pkgconfig")
veltra_make_links("${_check_root}" ${_links})

# cpp-httplib as Homebrew has it: the header alone, with TLS through OpenSSL.
file(STRINGS "${_multiarch}/pkgconfig/cpp-httplib.pc" _version REGEX "^Version:")
file(WRITE "${_check_root}/usr/lib/pkgconfig/cpp-httplib.pc" "Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
${_version}
Cflags: -I${_check_root}/usr/include -DCPPHTTPLIB_OPENSSL_SUPPORT
")

list(APPEND CMAKE_FIND_ROOT_PATH "${_check_root}")
set(ENV{PKG_CONFIG_LIBDIR} "${_check_root}/usr/lib/pkgconfig")
