// One reply to a request, as the HTTP client hands it to its caller: read
// into from the status line on (reply_head.hpp), its body added as it comes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace veltra {

/// The most of a reply the client takes: a body over kMaxReplyBodyBytes, or
/// a head (status lines, interim replies, headers and the trailers of a
/// chunked body, line ends included) over kMaxReplyHeadBytes, fails the
/// request. The head's bound is below curl's own 300 KiB less its 100 KiB
/// line limit, so that it is always the one met first.
inline constexpr std::size_t kMaxReplyBodyBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxReplyHeadBytes = 200 * 1024;

struct HttpReply {
  long status = 0;
  std::optional<std::string> location;  // the first Location header, blanks trimmed
  std::string body;                     // empty when the body was not read
};

}  // namespace veltra
