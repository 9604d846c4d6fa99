#include "http/failure_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/libcurl_compat.hpp"

namespace veltra {
namespace {

// Only quoted in the expected texts; nothing here connects to it.
constexpr const char* kUrl = "http://127.0.0.1:8/x";

// An exchange that curl ended with `code` and `message`, stopped before a
// status line, inside the head of the final reply, or after it.
ExchangeEnd before_the_status(CURLcode code, const char* message = "") {
  // The progress flags keep their defaults here, so this helper relies on a fresh ExchangeEnd
  // still waiting for its status line.
  ExchangeEnd end;
  end.code = code;
  end.message = message;
  return end;
}
ExchangeEnd inside_the_head(CURLcode code, const char* message = "") {
  ExchangeEnd end = before_the_status(code, message);
  end.awaiting_status = false;
  return end;
}
ExchangeEnd after_the_head(CURLcode code, const char* message = "") {
  ExchangeEnd end = inside_the_head(code, message);
  // awaiting_status is already false from inside_the_head, so a finished head never goes with a
  // status still awaited.
  end.head_done = true;
  return end;
}

TEST(ExchangeFailure, ChoosesTheTextFromWhatTheCallbacksSawThenFromCurl) {
  struct Case {
    const char* name;
    ExchangeEnd end;
    std::string text;
  };
  ExchangeEnd bad_line = inside_the_head(CURLE_WRITE_ERROR);
  bad_line.bad_line = "Bad Header: malformed header line: \"X\"";
  ExchangeEnd too_large = after_the_head(CURLE_WRITE_ERROR);
  too_large.too_large = true;
  ExchangeEnd resent = before_the_status(CURLE_COULDNT_CONNECT, "refused by the socket callback");
  resent.resend_refused = true;
  ExchangeEnd head_too_large = inside_the_head(CURLE_WRITE_ERROR);
  head_too_large.head_too_large = true;
  // curl's own size limit, as the running version tells it.
  const CURLcode limit =
      running_curl_version() >= 0x080600 ? static_cast<CURLcode>(100) : CURLE_OUT_OF_MEMORY;
  ExchangeEnd line_too_large = inside_the_head(limit);
  line_too_large.request_sent = true;
  ExchangeEnd status_too_large = before_the_status(limit);
  status_too_large.request_sent = true;
  ExchangeEnd refused_with_errno = before_the_status(CURLE_COULDNT_CONNECT, "Failed to connect");
  refused_with_errno.os_errno = ECONNREFUSED;
  const std::string url = std::string(kUrl) + ": ";

  const std::vector<Case> cases = {
      // What the callbacks saw comes first: curl only reports that they stopped it.
      {"a refused head line", bad_line, url + "Bad Header: malformed header line: \"X\""},
      {"a body over the cap", too_large,
       url + "Network Error: reply too large: body over 10485760 bytes"},
      {"a head past the bound", head_too_large, url + "Network Error: reply head too large"},
      {"a refused resend", resent, url + "Network Error: Empty reply from server"},
      // A reply that ended inside its head, which curl takes for whole.
      {"cut after the status line", inside_the_head(CURLE_OK),
       url + "Network Error: reply cut off before the end of its headers"},
      {"cut after the status line, with a length", inside_the_head(CURLE_PARTIAL_FILE),
       url + "Network Error: reply cut off before the end of its headers"},
      {"a short body", after_the_head(CURLE_PARTIAL_FILE, "transfer closed with 3 bytes left"),
       url + "Network Error: transfer closed with 3 bytes left"},
      // The time limit: reading the body, or before the head was in.
      {"timed out in the body", after_the_head(CURLE_OPERATION_TIMEDOUT, "Operation timed out"),
       "timed out reading response"},
      {"timed out before a status", before_the_status(CURLE_OPERATION_TIMEDOUT, "Timed out"),
       url + "Network Error: Timed out"},
      {"timed out in the head", inside_the_head(CURLE_OPERATION_TIMEDOUT, "Timed out"),
       url + "Network Error: Timed out"},
      // curl's codes, each with its kind.
      {"no such host", before_the_status(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: x"),
       url + "Dns Failed: Could not resolve host: x"},
      {"refused, with the system's error", refused_with_errno,
       url + "Connection Failed: Connect error: Connection refused (os error 111)"},
      {"refused, without one", before_the_status(CURLE_COULDNT_CONNECT, "Failed to connect"),
       url + "Connection Failed: Connect error: Failed to connect"},
      {"a URL curl refuses", before_the_status(CURLE_URL_MALFORMAT, "Port number too large"),
       url + "Bad URL: Port number too large"},
      {"a bad status line", before_the_status(CURLE_UNSUPPORTED_PROTOCOL, "Unsupported HTTP/2"),
       url + "Bad Status: Unsupported HTTP/2"},
      {"weird before the status", before_the_status(CURLE_WEIRD_SERVER_REPLY, "weird"),
       url + "Bad Status: weird"},
      {"weird inside the head", inside_the_head(CURLE_WEIRD_SERVER_REPLY, "header too long"),
       url + "Bad Header: header too long"},
      {"weird after the head", after_the_head(CURLE_WEIRD_SERVER_REPLY, "bad chunk"),
       url + "Network Error: bad chunk"},
      // curl's limits on what it holds of a request or of a reply line.
      {"a reply line past curl's limit", line_too_large,
       url + "Network Error: reply head too large"},
      {"a status line past it", status_too_large, url + "Network Error: reply head too large"},
      {"a request past curl's limit", before_the_status(limit),
       url + "Network Error: request too large"},
      {"curl out of memory in the body", after_the_head(CURLE_OUT_OF_MEMORY, "Out of memory"),
       url + "Network Error: Out of memory"},
      {"a certificate not trusted",
       before_the_status(CURLE_PEER_FAILED_VERIFICATION, "unable to get local issuer"),
       url + "Connection Failed: TLS error: unable to get local issuer"},
      {"a handshake that failed", before_the_status(CURLE_SSL_CONNECT_ERROR, "alert"),
       url + "Connection Failed: TLS error: alert"},
      {"nothing came back", before_the_status(CURLE_GOT_NOTHING, "Empty reply from server"),
       url + "Network Error: Empty reply from server"},
      {"a reset in the body", after_the_head(CURLE_RECV_ERROR, "Connection reset by peer"),
       url + "Network Error: Connection reset by peer"},
      // Without a message of its own, curl's text for the code.
      {"curl's text for the code", before_the_status(CURLE_GOT_NOTHING),
       url + "Network Error: " + curl_easy_strerror(CURLE_GOT_NOTHING)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exchange_failure(kUrl, c.end), c.text) << c.name;
  }
}

TEST(ExchangeFailure, LeavesTheUrlOutWhenThereIsNone) {
  // An empty URL takes its ": " separator with it, so the text starts at the kind.
  EXPECT_EQ(exchange_failure("", before_the_status(CURLE_URL_MALFORMAT, "No host part")),
            "Bad URL: No host part");
}

TEST(FailureText, ShowsLongUrlsCutBetweenCharacters) {
  // 17 bytes of prefix, 1005 of "a" and 2 for "é" in UTF-8 make 1024, the longest URL shown whole.
  const std::string url = "http://127.0.0.1/" + std::string(1005, 'a') + "é";
  ASSERT_EQ(url.size(), 1024u);
  EXPECT_EQ(status_failure(url, 404), url + ": status code 404");
  // At 1025 bytes the cut falls right after "é", so the character stays and only "b" gives way to
  // the ellipsis, which comes on top of the 1024 bytes.
  const std::string longer = url + "b";
  EXPECT_EQ(status_failure(longer, 500, "http://127.0.0.1/"),
            url + "…: status code 500 (redirected from http://127.0.0.1/)");
  // Here 17 + 1006 = 1023 bytes precede "é", so a cut at 1024 would split it. The whole character
  // is dropped and 1023 bytes are shown.
  const std::string split = "http://127.0.0.1/" + std::string(1006, 'a') + "é";
  EXPECT_EQ(failure_text(split, "Unknown Scheme"),
            "http://127.0.0.1/" + std::string(1006, 'a') + "…: Unknown Scheme");
}

}  // namespace
}  // namespace veltra
