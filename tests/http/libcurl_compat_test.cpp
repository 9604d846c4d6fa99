#include "http/libcurl_compat.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/raw_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

constexpr unsigned int k7_77_0 = 0x074d00;  // the system libcurl of macOS 12
constexpr unsigned int k7_80_0 = 0x075000;
constexpr unsigned int k7_85_0 = 0x075500;
constexpr unsigned int k8_6_0 = 0x080600;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

/// What curl makes of `url` on a handle limited by allow_web_protocols_only().
CURLcode perform_limited(const std::string& url, unsigned int version) {
  const std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  EXPECT_EQ(allow_web_protocols_only(curl.get(), version), CURLE_OK);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  return curl_easy_perform(curl.get());
}

// Both ways of limiting the protocols must let http through and stop the rest
// before any connection is tried. A libcurl older than 7.85.0 knows only the
// older way and refuses the newer option as unknown, which is why the agent
// picks it by the running version; there the older way alone is tried.
TEST(LibcurlCompat, EitherProtocolOptionAllowsOnlyTheWeb) {
  const test::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  std::vector<unsigned int> versions = {k7_77_0, running_curl_version()};
  if (running_curl_version() >= k7_85_0) {
    versions.push_back(k7_85_0);
  } else {
    const std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
    EXPECT_EQ(allow_web_protocols_only(curl.get(), k7_85_0), CURLE_UNKNOWN_OPTION);
  }
  for (const unsigned int version : versions) {
    SCOPED_TRACE(version);
    EXPECT_EQ(perform_limited(closed.url("/"), version), CURLE_COULDNT_CONNECT);
    for (const std::string& url : {"ftp://127.0.0.1:" + port + "/x", "dict://127.0.0.1:" + port,
                                   "telnet://127.0.0.1:" + port, std::string("file:///x")}) {
      EXPECT_EQ(perform_limited(url, version), CURLE_UNSUPPORTED_PROTOCOL) << url;
    }
  }
}

// The table for older libcurl must read exactly as curl's own texts, which
// the running libcurl gives when it is 7.80.0 or newer. An older one has no
// curl_url_strerror() and no texts of its own to compare with: there the
// table is what url_error_text() gives. curl has worded one code two ways:
// 7.84.0 says the older words for CURLUE_UNSUPPORTED_SCHEME, which the
// client never meets (it lets curl take any scheme and checks it itself).
TEST(LibcurlCompat, UrlErrorTextsMatchCurlsOwn) {
  const bool has_own = running_curl_version() >= k7_80_0;
  EXPECT_EQ(::dlsym(RTLD_DEFAULT, "curl_url_strerror") != nullptr, has_own);
  for (int code = CURLUE_OK; code <= CURLUE_NO_FRAGMENT; ++code) {
    const auto url_code = static_cast<CURLUcode>(code);
    const std::string own = url_error_text(url_code);
    if (url_code == CURLUE_UNSUPPORTED_SCHEME &&
        own == "This libcurl build doesn't support the given URL scheme") {
      continue;
    }
    EXPECT_EQ(url_error_text(url_code, k7_77_0), own) << code;
  }
  EXPECT_STREQ(url_error_text(CURLUE_MALFORMED_INPUT, k7_77_0),
               "Malformed input to a URL function");
  EXPECT_STREQ(url_error_text(static_cast<CURLUcode>(999), k7_77_0), "CURLUcode unknown");
}

// A reply line past curl's limit of 100 KiB ends the transfer with the code
// that is_size_limit() names for the running version; before 8.6.0 that is
// the code of memory running out, from 8.6.0 on one of its own.
TEST(LibcurlCompat, TellsCurlsOwnSizeLimit) {
  test::RawServer server(
      {test::RawStep::send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(150 * 1024, 'a') + "\r\n")});
  const std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  curl_easy_setopt(curl.get(), CURLOPT_URL, server.url("/").c_str());
  curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
  const CURLcode code = curl_easy_perform(curl.get());
  EXPECT_TRUE(is_size_limit(code)) << curl_easy_strerror(code);

  const auto too_large = static_cast<CURLcode>(100);
  EXPECT_TRUE(is_size_limit(CURLE_OUT_OF_MEMORY, k7_77_0));
  EXPECT_FALSE(is_size_limit(too_large, k7_77_0));
  EXPECT_TRUE(is_size_limit(too_large, k8_6_0));
  EXPECT_FALSE(is_size_limit(CURLE_OUT_OF_MEMORY, k8_6_0));
  EXPECT_FALSE(is_size_limit(CURLE_RECV_ERROR));
}

}  // namespace
}  // namespace veltra
