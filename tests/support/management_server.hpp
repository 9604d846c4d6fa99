// The agent's management server in the tests: the kit's HttpServer with
// every endpoint named after the part of its path under /maker/veltra/, so
// that a test scripts and reads "terminalHeartbeat" and its kin by name.
#pragma once

#include "kit/http_server.hpp"

namespace veltra::test {

/// Where the agent's endpoints live on its server.
inline constexpr const char* kManagementPath = "/maker/veltra/";

/// A management server over plain HTTP; every reply closes its connection
/// (HttpServer tells why).
inline ServerOptions management() {
  return {.base_path = kManagementPath};
}
/// The same over HTTPS with `tls`.
inline ServerOptions management(ServerTls tls) {
  return {.base_path = kManagementPath, .tls = tls};
}

}  // namespace veltra::test
