// The error texts of failed requests, as http_client.hpp lists them. Pure:
// the same inputs always give the same text, with no curl handle and no I/O.
//
// The most important choice is exchange_failure(): which text one exchange
// that gave no usable reply ends with. It weighs what the client's own
// callbacks saw (a bad head line, a body too large, a refused resend, a head
// cut short) before curl's result code, because the callbacks stop the
// transfer and curl then only reports that they did.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace veltra {

/// The detail of a reply that ended before the blank line that ends its head.
inline constexpr std::string_view kReplyHeadCutShort =
    "reply cut off before the end of its headers";
/// The detail of a reply whose head, or a line of it, passed a size limit:
/// the client's own on the whole head and its trailers, or curl's on a line.
inline constexpr std::string_view kReplyHeadTooLarge = "reply head too large";

/// A URL (or a Location) as an error text shows it: at most its first 1024
/// bytes, cut between characters and followed by "…" when anything was cut.
/// Cut before the text is escaped, so a long one from the server cannot make
/// a long log line.
std::string shown_url(std::string_view url);

/// "<url>: <kind>[: <detail>][: <cause>]", the URL left out when empty.
std::string failure_text(std::string_view url, std::string_view kind, std::string_view detail = {},
                         std::string_view cause = {});

/// "<url>: status code <N>[ (redirected from <first url>)]"; the first URL
/// is left out when empty.
std::string status_failure(std::string_view url, long status, std::string_view first_url = {});

/// What one exchange ended with: curl's result and what the client's
/// callbacks saw of the reply.
struct ExchangeEnd {
  CURLcode code = CURLE_OK;
  std::string_view message;  // curl's error buffer; curl_easy_strerror() when empty
  long os_errno = 0;         // of a failed connect, 0 when none

  std::string_view bad_line;    // the failure text of a refused head line, empty when none
  bool awaiting_status = true;  // no status line yet, or an interim reply just ended
  bool head_done = false;       // the head of the final reply is complete
  bool head_too_large = false;  // the head and trailers passed the client's bound
  bool too_large = false;       // the body passed the cap
  bool request_sent = false;    // some of the request has gone out
  bool resend_refused = false;  // curl wanted a new connection for a request already sent
};

/// The error text of an exchange that gave no usable reply from `url`.
std::string exchange_failure(std::string_view url, const ExchangeEnd& end);

}  // namespace veltra
