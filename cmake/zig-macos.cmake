# Cross-builds the agent for macOS on Linux with Zig's C++ toolchain, which
# carries the macOS C library headers, text stubs of libSystem and LLVM's
# libc++ (linked statically). One architecture per build tree:
# CMAKE_OSX_ARCHITECTURES names it and CMAKE_OSX_DEPLOYMENT_TARGET the oldest
# macOS to run on (both set by the presets). scripts/build-macos installs Zig
# under build/macos/zig and joins the trees' executables into one.
#
# The system libcurl is linked through a text stub written here from
# docs/libcurl.md: it exports only the audited functions that macOS 12's
# libcurl (7.77.0) has, so a call to any other fails the link. libcurl's and
# nlohmann/json's headers come from this machine's packages, through a
# sysroot of links that holds nothing else.
set(CMAKE_SYSTEM_NAME Darwin)
set(VELTRA_MACOS_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/macos" CACHE PATH
    "Where Zig, its cache and the cross sysroot live")
get_filename_component(VELTRA_MACOS_ROOT "${VELTRA_MACOS_ROOT}" ABSOLUTE)
set(_zig "${VELTRA_MACOS_ROOT}/zig/zig")
if(NOT EXISTS "${_zig}")
  message(FATAL_ERROR "No Zig at ${_zig}: scripts/build-macos installs it")
endif()

set(_arch "${CMAKE_OSX_ARCHITECTURES}")
set(_zig_arch_arm64 aarch64)
set(_zig_arch_x86_64 x86_64)
if(NOT DEFINED _zig_arch_${_arch} OR NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  message(FATAL_ERROR "Set CMAKE_OSX_ARCHITECTURES to one of arm64, x86_64 and "
                      "CMAKE_OSX_DEPLOYMENT_TARGET (use a macos-zig-* preset)")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${_arch})
set(_target "${_zig_arch_${_arch}}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")

# The compiler is a small script so that Zig's cache stays in the build tree.
set(_compiler "${VELTRA_MACOS_ROOT}/bin/zig-c++-${_target}")
file(CONFIGURE OUTPUT "${_compiler}" CONTENT [[#!/bin/sh
export ZIG_GLOBAL_CACHE_DIR="@VELTRA_MACOS_ROOT@/zig-cache"
export ZIG_LOCAL_CACHE_DIR="@VELTRA_MACOS_ROOT@/zig-cache"
exec "@_zig@" c++ -target @_target@ "$@"
]] @ONLY)
file(CHMOD "${_compiler}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CXX_COMPILER "${_compiler}")
find_program(CMAKE_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib llvm-ranlib-14 REQUIRED)

# The sysroot: libcurl's and nlohmann/json's headers, nlohmann/json's CMake
# package (which finds its headers relative to itself) and the libcurl stub.
set(_sysroot "${VELTRA_MACOS_ROOT}/sysroot")
file(GLOB _curl_include LIST_DIRECTORIES true /usr/include/curl /usr/include/*-linux-gnu/curl)
if(NOT _curl_include OR NOT EXISTS /usr/include/nlohmann/json.hpp)
  message(FATAL_ERROR "libcurl's or nlohmann/json's headers are missing: run scripts/setup")
endif()
list(GET _curl_include 0 _curl_include)
# Makes each link "FROM|TO" of ARGN, TO under the folder `root`, unless it is there.
function(veltra_make_links root)
  foreach(_link IN LISTS ARGN)
    string(REPLACE "|" ";" _link "${_link}")
    list(GET _link 0 _from)
    list(GET _link 1 _to)
    if(NOT EXISTS "${root}/${_to}")
      file(CREATE_LINK "${_from}" "${root}/${_to}" SYMBOLIC)
    endif()
  endforeach()
endfunction()
file(MAKE_DIRECTORY "${_sysroot}/usr/include" "${_sysroot}/usr/lib" "${_sysroot}/usr/share/cmake")
veltra_make_links("${_sysroot}" "${_curl_include}|usr/include/curl"
                  "/usr/include/nlohmann|usr/include/nlohmann"
                  "/usr/share/cmake/nlohmann_json|usr/share/cmake/nlohmann_json")

# docs/libcurl.md: one table row per item, "| `name` | added in | ... |".
set(_minimum_curl 7.77.0)
file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/../docs/libcurl.md" _rows REGEX "^\\| `curl_[a-z_]+` \\|")
set(_symbols "")
foreach(_row IN LISTS _rows)
  string(REGEX MATCH "^\\| `([a-z_]+)` \\| ([0-9.]+)" _ "${_row}")
  if(CMAKE_MATCH_2 VERSION_LESS_EQUAL _minimum_curl)
    string(APPEND _symbols "${_symbols_separator}_${CMAKE_MATCH_1}")
    set(_symbols_separator ", ")
  endif()
endforeach()
file(CONFIGURE OUTPUT "${_sysroot}/usr/lib/libcurl.tbd" CONTENT [[--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos ]
install-name:    '/usr/lib/libcurl.4.dylib'
current-version: 7.0.0
compatibility-version: 7.0.0
exports:
  - targets:         [ x86_64-macos, arm64-macos ]
    symbols:         [ @_symbols@ ]
...
]] @ONLY)

set(CMAKE_FIND_ROOT_PATH "${_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# This machine's pkg-config would describe its own libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${_sysroot}/usr/lib/pkgconfig")
