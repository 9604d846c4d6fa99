// One reply to a request, as the HTTP client hands it to its caller: read
// into from the status line on (reply_head.hpp), its body added as it comes.
#pragma once

#include <optional>
#include <string>

namespace veltra {

struct HttpReply {
  long status = 0;
  std::string url;                      // of the request that gave it, as it was sent
  std::optional<std::string> location;  // the first Location header, blanks trimmed
  std::string body;                     // empty when the body was not read
};

}  // namespace veltra
