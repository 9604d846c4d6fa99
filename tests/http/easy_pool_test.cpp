#include "http/easy_pool.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/test_ca.hpp"
#include "support/raw_server.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using test::RawServer;
using test::RawStep;

const std::string kKeptReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

/// What one exchange on a handle came to.
struct Outcome {
  CURLcode code = CURLE_OK;
  long new_connections = -1;  // connections the exchange opened
  SendOnce send_once;
};

// Marks the request sent at its first byte written, as the HTTP client does.
extern "C" int mark_sent(CURL*, curl_infotype type, char*, size_t, void* user) noexcept {
  if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) {
    static_cast<SendOnce*>(user)->request_sent = true;
  }
  return 0;
}

extern "C" size_t drop_body(char*, size_t size, size_t count, void*) noexcept {
  return size * count;
}

/// A GET of `url` on `easy` driven as the HTTP client drives an exchange:
/// start_exchange() on the freshly reset handle, the transfer, end_exchange()
/// and a reset. Without `mark`, nothing tells the handle that the request
/// went out. `ca_file` is the CA an HTTPS server is checked against.
Outcome drive(Easy& easy, const std::string& url, const std::string& ca_file = "",
              bool mark = true) {
  Outcome outcome;
  CURL* curl = easy.curl();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, drop_body);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (mark) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, mark_sent);
    curl_easy_setopt(curl, CURLOPT_DEBUGDATA, static_cast<void*>(&outcome.send_once));
  }
  EXPECT_EQ(easy.start_exchange(outcome.send_once), CURLE_OK);
  outcome.code = curl_easy_perform(curl);
  easy.end_exchange();
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &outcome.new_connections);
  curl_easy_reset(curl);
  return outcome;
}

/// Tells a handle apart from every other one: a reset clears it, so set it
/// after the handle's last exchange. A new handle has none.
void tag(Easy& easy, int* label) {
  curl_easy_setopt(easy.curl(), CURLOPT_PRIVATE, static_cast<void*>(label));
}

int* tag_of(const Easy& easy) {
  void* label = nullptr;
  curl_easy_getinfo(easy.curl(), CURLINFO_PRIVATE, &label);
  return static_cast<int*>(label);
}

/// A handle from `pool` that has just fetched `url` on a new connection.
std::unique_ptr<Easy> used_handle(EasyPool& pool, const std::string& url,
                                  const std::string& ca_file = "") {
  std::unique_ptr<Easy> easy = pool.take();
  if (!easy) {
    ADD_FAILURE() << "no handle";
    return nullptr;
  }
  const Outcome outcome = drive(*easy, url, ca_file);
  EXPECT_EQ(outcome.code, CURLE_OK) << curl_easy_strerror(outcome.code);
  EXPECT_EQ(outcome.new_connections, 1);
  return easy;
}

// A connection that curl closed itself is no longer the handle's: it is not
// looked at, and does not spoil the handle.
TEST(EasyPool, AHandleWhoseConnectionsAreFitComesBack) {
  struct Case {
    const char* name;
    std::vector<RawStep> script;
    bool reused;  // the next exchange goes out on the same connection
  };
  const Case cases[] = {
      {"its connection kept open",
       {RawStep::send(kKeptReply), RawStep::read_request(), RawStep::send(kKeptReply)},
       true},
      {"its connection closed by curl after the reply",
       {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    EasyPool pool;
    int label = 1;

    std::unique_ptr<Easy> easy = used_handle(pool, server.url("/a"));
    ASSERT_NE(easy, nullptr);
    EXPECT_FALSE(easy->has_spoilt_connection());
    tag(*easy, &label);
    pool.give_back(std::move(easy));

    easy = pool.take();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(tag_of(*easy), &label);
    const Outcome second = drive(*easy, server.url("/b"));
    ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
    EXPECT_EQ(second.new_connections, c.reused ? 0 : 1);
    EXPECT_EQ(server.request_lines(),
              (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1"}));
  }
}

// None of these connections can carry a request any more, whatever libcurl
// would make of them: the handle holding one is closed, not handed out, and
// the next request goes out on a new connection of a new handle.
TEST(EasyPool, AHandleWhoseIdleConnectionWasSpoiltIsNotHandedOut) {
  struct Case {
    const char* name;
    bool tls;
    std::vector<RawStep> while_idle;  // then the server closes, unless it waits to read
  };
  const Case cases[] = {
      {"closed by the server", false, {}},
      {"reset by the server", false, {RawStep::reset()}},
      {"stray bytes, the connection kept open",
       false,
       {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), RawStep::read_request()}},
      {"TLS close_notify, then closed", true, {RawStep::close_notify()}},
      {"TLS close_notify, the connection kept open",
       true,
       {RawStep::close_notify(), RawStep::read_request()}},
  };
  const test::TestCa ca;
  const test::Identity identity = ca.issue(test::CertFields::loopback());
  const test::TempDir folder;
  const std::string ca_file = folder / "ca.pem";
  test::write_file(ca_file, ca.pem());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RawStep> script{RawStep::send(kKeptReply), RawStep::hold()};
    script.insert(script.end(), c.while_idle.begin(), c.while_idle.end());
    const auto server = c.tls ? std::make_unique<RawServer>(script, identity.cert(), identity.key())
                              : std::make_unique<RawServer>(script);
    EasyPool pool;
    int label = 1;

    std::unique_ptr<Easy> easy = used_handle(pool, server->url("/a"), ca_file);
    ASSERT_NE(easy, nullptr);
    EXPECT_FALSE(easy->has_spoilt_connection());
    server->release();
    EXPECT_TRUE(test::wait_until([&] { return easy->has_spoilt_connection(); }));
    tag(*easy, &label);
    pool.give_back(std::move(easy));

    easy = pool.take();
    ASSERT_NE(easy, nullptr);
    EXPECT_EQ(tag_of(*easy), nullptr);
    const Outcome second = drive(*easy, server->url("/b"), ca_file);
    ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
    EXPECT_EQ(second.new_connections, 1);
    EXPECT_EQ(server->request_lines(),
              (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1"}));
  }
}

TEST(EasyPool, ADiscardedHandleIsNotKept) {
  EasyPool pool;
  int kept_label = 1;
  int discarded_label = 2;
  std::unique_ptr<Easy> kept = pool.take();
  std::unique_ptr<Easy> discarded = pool.take();
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(discarded, nullptr);
  tag(*kept, &kept_label);
  tag(*discarded, &discarded_label);
  EXPECT_FALSE(discarded->discarded());
  discarded->discard();
  EXPECT_TRUE(discarded->discarded());
  pool.give_back(std::move(kept));
  pool.give_back(std::move(discarded));

  std::set<int*> seen;
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<Easy> easy = pool.take();
    ASSERT_NE(easy, nullptr);
    seen.insert(tag_of(*easy));
  }
  EXPECT_EQ(seen, (std::set<int*>{&kept_label, nullptr}));
}

TEST(EasyPool, KeepsAtMostFourIdleHandles) {
  EasyPool pool;
  std::array<int, 5> labels{};
  std::vector<std::unique_ptr<Easy>> handles;
  for (int& label : labels) {
    handles.push_back(pool.take());
    ASSERT_NE(handles.back(), nullptr);
    tag(*handles.back(), &label);
  }
  for (std::unique_ptr<Easy>& easy : handles) pool.give_back(std::move(easy));

  // The fifth found four waiting and was closed.
  std::multiset<int*> seen;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::unique_ptr<Easy> easy = pool.take();
    ASSERT_NE(easy, nullptr);
    seen.insert(tag_of(*easy));
  }
  EXPECT_EQ(seen, (std::multiset<int*>{&labels[0], &labels[1], &labels[2], &labels[3], nullptr}));
}

TEST(EasyPool, HandlesAreTakenAndGivenBackFromManyThreads) {
  EasyPool pool;
  std::array<int, 4> labels{};
  std::vector<std::thread> threads;
  for (int& label : labels) {
    threads.emplace_back([&pool, &label] {
      for (int round = 0; round < 200; ++round) {
        std::unique_ptr<Easy> easy = pool.take();
        if (!easy) continue;
        tag(*easy, &label);
        if (round % 3 == 0) easy->discard();
        pool.give_back(std::move(easy));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // Whatever waits is a whole handle that one of the threads gave back.
  std::set<int*> given_back{nullptr};
  for (int& label : labels) given_back.insert(&label);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    std::unique_ptr<Easy> easy = pool.take();
    ASSERT_NE(easy, nullptr);
    EXPECT_TRUE(given_back.contains(tag_of(*easy)));
  }
}

// A kept-alive connection that the server closes after reading the next
// request on it: curl would send the request again on a new connection.
TEST(SendOnce, ARequestThatWentOutIsNotSentAgainOnANewConnection) {
  RawServer server({RawStep::send(kKeptReply), RawStep::read_request()});
  Easy easy;
  ASSERT_NE(easy.curl(), nullptr);

  const Outcome first = drive(easy, server.url("/a"));
  ASSERT_EQ(first.code, CURLE_OK) << curl_easy_strerror(first.code);
  EXPECT_TRUE(first.send_once.request_sent);
  EXPECT_FALSE(first.send_once.resend_refused);

  const Outcome second = drive(easy, server.url("/b"));
  EXPECT_NE(second.code, CURLE_OK);
  EXPECT_TRUE(second.send_once.request_sent);
  EXPECT_TRUE(second.send_once.resend_refused);
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1"}));

  // The handle is fit for the next exchange, on a connection of its own.
  const Outcome third = drive(easy, server.url("/c"));
  ASSERT_EQ(third.code, CURLE_OK) << curl_easy_strerror(third.code);
  EXPECT_EQ(third.new_connections, 1);
  EXPECT_FALSE(third.send_once.resend_refused);
}

// What never reached a server has not gone out: a connection refused, and a
// request head past libcurl's own limit of 1 MiB on a kept connection.
TEST(SendOnce, ARequestThatNeverReachedTheServerHasNotGoneOut) {
  const test::ClosedPort closed;
  Easy refused_easy;
  ASSERT_NE(refused_easy.curl(), nullptr);
  const Outcome refused = drive(refused_easy, closed.url("/a"));
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
  EXPECT_FALSE(refused.send_once.request_sent);

  RawServer server({RawStep::send(kKeptReply), RawStep::read_request()});
  Easy easy;
  ASSERT_NE(easy.curl(), nullptr);
  ASSERT_EQ(drive(easy, server.url("/a")).code, CURLE_OK);
  const Outcome too_large = drive(easy, server.url("/" + std::string(1'100'000, 'b')));
  EXPECT_NE(too_large.code, CURLE_OK);
  EXPECT_FALSE(too_large.send_once.request_sent);
  EXPECT_FALSE(too_large.send_once.resend_refused);
  EXPECT_EQ(server.request_lines(), std::vector<std::string>{"GET /a HTTP/1.1"});
}

// The same server, with nothing marking the request sent: this is the
// resend that the guard refuses above.
TEST(SendOnce, UnmarkedTheRequestGoesOutAgain) {
  RawServer server({RawStep::send(kKeptReply), RawStep::read_request()});
  Easy easy;
  ASSERT_NE(easy.curl(), nullptr);

  ASSERT_EQ(drive(easy, server.url("/a"), "", false).code, CURLE_OK);
  const Outcome second = drive(easy, server.url("/b"), "", false);
  EXPECT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  EXPECT_FALSE(second.send_once.resend_refused);
  EXPECT_EQ(server.request_lines(),
            (std::vector<std::string>{"GET /a HTTP/1.1", "GET /b HTTP/1.1", "GET /b HTTP/1.1"}));
}

}  // namespace
}  // namespace veltra
