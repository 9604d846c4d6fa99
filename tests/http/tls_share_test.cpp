#include "http/tls_share.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/http_server.hpp"
#include "kit/test_ca.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::HttpServer;
using test::TlsVersions;

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

extern "C" size_t keep_body(char* data, size_t size, size_t count, void* user) noexcept {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

/// An HTTPS server on 127.0.0.1 whose certificate the test CA signed, and
/// that answers every request with how its TLS session began: "resumed" or
/// "full".
class SessionServer {
 public:
  explicit SessionServer(TlsVersions versions)
      : identity_(ca_.issue(test::CertFields::loopback())),
        server_({.tls = test::ServerTls{identity_.cert(), identity_.key(), versions}}) {
    test::write_file(ca_file(), ca_.pem());
    server_.handle_others([](const httplib::Request& request, httplib::Response& response) {
      const bool resumed = request.ssl != nullptr && SSL_session_reused(request.ssl) == 1;
      response.set_content(resumed ? "resumed" : "full", "text/plain");
    });
  }

  std::string url() const { return server_.url("/session"); }
  /// The file that holds the test CA, the only root a client needs.
  std::string ca_file() const { return folder_ / "ca.pem"; }

 private:
  const test::TempDir folder_;
  const test::TestCa ca_;
  const test::Identity identity_;
  HttpServer server_;
};

/// Fetches the server's answer on `curl`, a new or freshly reset handle,
/// with `share` applied and the test CA trusted; "" with a failure when the
/// exchange fails. Leaves the handle reset.
std::string fetch(CURL* curl, const TlsShare* share, const SessionServer& server) {
  std::string body;
  const std::string url = server.url();
  const std::string ca_file = server.ca_file();
  CURLcode code = share != nullptr ? share->apply(curl) : CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  // The test CA in place of whatever roots the share chose.
  set(CURLOPT_CAINFO, ca_file.c_str());
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_TIMEOUT_MS, 20000L);
  set(CURLOPT_WRITEFUNCTION, keep_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&body));
  if (code == CURLE_OK) code = curl_easy_perform(curl);
  curl_easy_reset(curl);
  if (code != CURLE_OK) {
    ADD_FAILURE() << curl_easy_strerror(code);
    return "";
  }
  return body;
}

// libcurl 7.77.0, macOS 12's, drops a session from the cache once the
// transfer that made it lets go of its connection (its OpenSSL backend's
// disassociate step, which LibreSSL shares), so no later connection takes
// it up: a new connection there makes a full handshake, as without a share.
// 7.79.1, the next a Mac has, keeps it.
bool keeps_sessions_after_the_transfer() {
  return curl_version_info(CURLVERSION_NOW)->version_num > 0x074d00;  // 7.77.0
}

/// "resumed" where the running libcurl keeps sessions for later connections,
/// else "full".
std::string resumed_where_kept() {
  return keeps_sessions_after_the_transfer() ? "resumed" : "full";
}

EasyHandle new_handle() {
  EasyHandle curl(curl_easy_init());
  EXPECT_NE(curl, nullptr);
  return curl;
}

// Each handle has connections of its own, so the second one's first request
// needs a new connection: with the share it takes up the session of the
// first handle's, without the share it starts from nothing.
TEST(TlsShare, ANewConnectionOfAnotherHandleResumesTheSession) {
  for (const TlsVersions versions : {TlsVersions::kCurrent, TlsVersions::kTls12Only}) {
    SCOPED_TRACE(versions == TlsVersions::kCurrent ? "TLS 1.2 and newer" : "TLS 1.2 only");
    const SessionServer server(versions);
    const TlsShare share;
    const EasyHandle first = new_handle();
    const EasyHandle second = new_handle();
    const EasyHandle unshared = new_handle();
    ASSERT_TRUE(first && second && unshared);

    EXPECT_EQ(fetch(first.get(), &share, server), "full");
    EXPECT_EQ(fetch(second.get(), &share, server), resumed_where_kept());
    EXPECT_EQ(fetch(unshared.get(), nullptr, server), "full");
  }
}

// libcurl takes the share's locks from whichever thread runs a request.
TEST(TlsShare, HandlesOnTwoThreadsAtOnceShareIt) {
  constexpr int kRequests = 20;
  const SessionServer server(TlsVersions::kCurrent);
  const TlsShare share;
  std::vector<std::vector<std::string>> answers(2);
  std::vector<std::thread> threads;
  for (std::vector<std::string>& thread_answers : answers) {
    threads.emplace_back([&share, &server, &thread_answers] {
      // Every request a new connection of a new handle.
      for (int i = 0; i < kRequests; ++i) {
        const EasyHandle curl(curl_easy_init());
        thread_answers.push_back(curl ? fetch(curl.get(), &share, server) : "no handle");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (const std::vector<std::string>& thread_answers : answers) {
    ASSERT_EQ(thread_answers.size(), static_cast<std::size_t>(kRequests));
    for (const std::string& answer : thread_answers) {
      EXPECT_TRUE(answer == "full" || answer == "resumed") << answer;
    }
    // By then the thread's own earlier sessions are in the cache. Where
    // libcurl drops a session with its connection (7.77.0), one is there
    // only while the other thread's connection lives, which timing decides.
    if (keeps_sessions_after_the_transfer()) {
      EXPECT_EQ(thread_answers.back(), "resumed");
    }
  }
}

}  // namespace
}  // namespace veltra
