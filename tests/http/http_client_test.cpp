#include "http/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "http/url.hpp"
#include "kit/http_server.hpp"
#include "support/platform.hpp"
#include "support/raw_server.hpp"
#include "support/self_signed.hpp"
#include "support/test_support.hpp"

namespace veltra {
namespace {

using namespace std::chrono_literals;
using test::HttpServer;
using test::RawServer;
using test::RawStep;
using test::SeenRequest;
using test::ServerOptions;
using test::ServerTls;

// What main() does for the shipped program.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  }
  void TearDown() override { curl_global_cleanup(); }
};
const auto* const kCurlEnvironment = ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

constexpr auto kShortLimit = 1000ms;

/// A server that keeps its connections, as the agent's server may.
ServerOptions kept_alive() {
  return {.keep_alive = true};
}

/// The number that makes up the rest of `path` after `prefix`
/// ("/status/302" after "/status/"), if it is one.
std::optional<std::size_t> number_after(const std::string& path, const std::string& prefix) {
  if (!path.starts_with(prefix) || path.size() == prefix.size() ||
      path.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
    return std::nullopt;
  }
  return std::stoul(path.substr(prefix.size()));
}

/// "/status/<N>" answers with status N, the Location given by the query
/// parameter "to" (if any) and the body "from N"; "/target" answers
/// "target"; "/chain/<N>" redirects N times before it answers 200.
void answer_redirect_paths(const httplib::Request& request, httplib::Response& response) {
  if (const std::optional<std::size_t> code = number_after(request.path, "/status/")) {
    response.status = static_cast<int>(*code);
    if (request.has_param("to")) response.set_header("Location", request.get_param_value("to"));
    response.set_content("from " + std::to_string(*code), "text/plain");
  } else if (const std::optional<std::size_t> left = number_after(request.path, "/chain/")) {
    if (*left > 0) {
      response.status = 302;
      response.set_header("Location", "/chain/" + std::to_string(*left - 1));
    }
    response.set_content("end", "text/plain");
  } else if (request.path == "/target") {
    response.set_content("target", "text/plain");
  } else {
    response.status = 404;
  }
}

std::vector<std::string> targets(const std::vector<SeenRequest>& requests) {
  std::vector<std::string> targets;
  for (const SeenRequest& request : requests) targets.push_back(request.target);
  return targets;
}

const std::string kJson = R"({"a":1})";

Result<HttpReply> send(HttpClient& client, const std::string& method, const std::string& url) {
  return method == "POST" ? client.post(url, kJson) : client.get(url, true);
}

std::string status_path(int code, const char* location) {
  std::string path = "/status/" + std::to_string(code);
  if (location != nullptr) path += "?to=" + encode_query_component(location);
  return path;
}

TEST(HttpClientRedirects, FollowOnlyTheCodesAndMethodsThatAllowIt) {
  struct Case {
    const char* method;
    int code;
    const char* location;    // nullptr: no Location header
    long status;             // of the result
    const char* final_path;  // of the result; nullptr: the first URL
    const char* target_saw;  // method that reached /target; "": not reached
  };
  const Case cases[] = {
      {"GET", 301, "/target", 200, "/target", "GET"},
      {"GET", 302, "/target", 200, "/target", "GET"},
      {"GET", 303, "/target", 200, "/target", "GET"},
      {"GET", 307, "/target", 200, "/target", "GET"},
      {"GET", 308, "/target", 200, "/target", "GET"},
      {"POST", 301, "/target", 200, "/target", "GET"},
      {"POST", 302, "/target", 200, "/target", "GET"},
      {"POST", 303, "/target", 200, "/target", "GET"},
      {"POST", 307, "/target", 307, nullptr, ""},
      {"POST", 308, "/target", 308, nullptr, ""},
      {"GET", 300, "/target", 300, nullptr, ""},
      {"GET", 305, "/target", 305, nullptr, ""},
      {"POST", 306, "/target", 306, nullptr, ""},
      {"GET", 399, "/target", 399, nullptr, ""},
      {"POST", 399, "/target", 399, nullptr, ""},
      {"GET", 302, nullptr, 302, nullptr, ""},
      {"POST", 303, nullptr, 303, nullptr, ""},
      {"GET", 302, "../target", 200, "/target", "GET"},
      {"POST", 301, "//127.0.0.1:{port}/target", 200, "/target", "GET"},
  };
  HttpServer server(kept_alive());
  server.handle_others(answer_redirect_paths);
  const std::string port = std::to_string(server.port());
  HttpClient client(5s);

  for (const Case& c : cases) {
    std::string location = c.location == nullptr ? "" : c.location;
    if (const auto at = location.find("{port}"); at != std::string::npos) {
      location.replace(at, 6, port);
    }
    const std::string path =
        status_path(c.code, c.location == nullptr ? nullptr : location.c_str());
    SCOPED_TRACE(std::string(c.method) + " " + path);
    const Result<HttpReply> reply = send(client, c.method, server.url(path));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    // The reply is the last request's.
    EXPECT_EQ(targets(server.requests()).back(), c.final_path == nullptr ? path : c.final_path);
    const std::vector<SeenRequest> seen = server.requests_to("/target");
    server.forget();
    if (std::string(c.target_saw).empty()) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(reply->body, "from " + std::to_string(c.code));
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.target_saw);
    EXPECT_EQ(reply->body, "target");
    // A POST turned into a GET loses its body and Content-Length but keeps its Content-Type.
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].headers.contains("Content-Length"));
    EXPECT_EQ(seen[0].header("Content-Type"),
              std::string(c.method) == "POST" ? "application/json" : "");
  }
}

TEST(HttpClientRedirects, EveryLocationResolvesAgainstTheCurrentUrl) {
  // One reference of each kind against one base (url_test.cpp has them all);
  // "{host}" stands for the server's address. The fragment is never sent.
  const std::string base = "/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"#frag", base},
      {"", base},
      {"?y#s", "/b/c/d;p?y"},
      {"g;x?y#s", "/b/c/g;x?y"},
      {"/g", "/g"},
      {"//{host}/g", "/g"},
      {"../../../g", "/g"},
      {"g;x=1/../y", "/b/c/y"},
      {"http://{host}/x/../y#frag", "/y"},
      {"g?", "/b/c/g"},  // an empty query goes with its "?"
      {"/a b/中", "/a%20b/%E4%B8%AD"},
  };
  std::mutex mutex;
  std::optional<std::string> location;  // guarded by mutex; the next reply redirects there
  HttpServer server(kept_alive());
  server.handle_others([&](const httplib::Request&, httplib::Response& response) {
    std::scoped_lock lock(mutex);
    if (location) {
      response.status = 302;
      response.set_header("Location", *std::exchange(location, std::nullopt));
      return;
    }
    response.set_content("landed", "text/plain");
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  HttpClient client(5s);

  for (const auto& [reference, target] : cases) {
    std::string resolved_from = reference;
    if (const auto at = resolved_from.find("{host}"); at != std::string::npos) {
      resolved_from.replace(at, 6, host);
    }
    SCOPED_TRACE("Location: " + resolved_from);
    {
      std::scoped_lock lock(mutex);
      location = resolved_from;
    }
    server.forget();
    const Result<HttpReply> reply = client.get(server.url(base), true);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->body, "landed");
    EXPECT_EQ(targets(server.requests()), (std::vector<std::string>{base, target}));
  }
}

TEST(HttpClientRedirects, FailureTexts) {
  struct Case {
    const char* method;
    std::string path;
    std::string expected;  // "{base}" stands for the server's URL
  };
  const std::string to_404 = status_path(302, "/status/404");
  const Case cases[] = {
      {"GET", "/chain/4", ""},  // four hops are allowed
      {"GET", "/chain/5", "{base}/chain/1: Too Many Redirects: reached max redirects (5)"},
      {"GET", "/status/500", "{base}/status/500: status code 500"},
      {"POST", "/status/500", "{base}/status/500: status code 500"},
      {"POST", "/status/400", "{base}/status/400: status code 400"},
      {"GET", to_404, "{base}/status/404: status code 404 (redirected from {base}" + to_404 + ")"},
      {"POST", status_path(302, "http://[zz/x"),
       "{base}" + status_path(302, "http://[zz/x") + ": Bad URL: Bad redirection: http://[zz/x"},
      {"GET", status_path(301, "ftp://127.0.0.1/x"), "ftp://127.0.0.1/x: Unknown Scheme"},
      {"GET", status_path(302, "http://127.0.0.1:0/x"),
       "{base}" + status_path(302, "http://127.0.0.1:0/x") +
           ": Bad URL: Bad redirection: http://127.0.0.1:0/x"},
  };
  HttpServer server(kept_alive());
  server.handle_others(answer_redirect_paths);
  HttpClient client(5s);

  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Result<HttpReply> reply = send(client, c.method, server.url(c.path));
    if (c.expected.empty()) {
      ASSERT_TRUE(reply.ok()) << reply.error();
      EXPECT_EQ(targets(server.requests()).back(), "/chain/0");
      continue;
    }
    ASSERT_FALSE(reply.ok());
    std::string expected = c.expected;
    for (std::size_t at; (at = expected.find("{base}")) != std::string::npos;) {
      expected.replace(at, 6, server.url(""));
    }
    EXPECT_EQ(reply.error(), expected);
  }
}

// A reference with an empty authority ("///host/x") or none ("http:/x")
// names no host: curl would take the first path segment for one, and the
// request would go where the text shown does not say.
TEST(HttpClientRedirects, ALocationWithoutAHostIsNotFollowed) {
  RawServer landing({RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  const std::string there = "127.0.0.1:" + std::to_string(landing.port()) + "/landed";
  for (const std::string& location : {"///" + there, "http:///" + there, "https:///" + there,
                                      "http:/" + there, std::string("http://@:80/landed")}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + location);
      RawServer server({RawStep::send("HTTP/1.1 302 Found\r\nLocation: " + location +
                                      "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
      HttpClient client(5s);
      const std::string url = server.url("/x");

      const Result<HttpReply> reply = send(client, method, url);
      ASSERT_FALSE(reply.ok());
      EXPECT_EQ(reply.error(), url + ": Bad URL: Bad redirection: " + location);
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
  EXPECT_TRUE(landing.requests().empty());
}

// A URL of any length from the server is shown by its first 1024 bytes.
TEST(HttpClientRedirects, LongUrlsAreShownCutShort) {
  const std::string ff(90000, '\xff');
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  RawServer relative(
      {RawStep::send("HTTP/1.1 302 Found\r\nLocation: " + ff + "\r\nContent-Length: 0\r\n\r\n"),
       RawStep::read_request(), RawStep::send(not_found)});
  RawServer broken({RawStep::send("HTTP/1.1 302 Found\r\nLocation: http://[" + ff +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
  HttpClient client(10s);

  // The Location resolves to a URL of 270 KB: the server got all of it.
  const Result<HttpReply> redirected = client.get(relative.url("/x"), true);
  ASSERT_FALSE(redirected.ok());
  std::string encoded = relative.url("/");
  for (std::size_t i = 0; i < ff.size(); ++i) encoded += "%FF";
  EXPECT_EQ(redirected.error(), encoded.substr(0, 1024) + "…: status code 404 (redirected from " +
                                    relative.url("/x") + ")");
  ASSERT_EQ(relative.requests().size(), 2u);
  EXPECT_EQ(relative.request_lines()[1],
            "GET " + encoded.substr(relative.url("").size()) + " HTTP/1.1");

  // Cut first, then escaped: each byte that is no character shows as U+FFFD.
  const Result<HttpReply> unresolved = client.post(broken.url("/x"), kJson);
  ASSERT_FALSE(unresolved.ok());
  std::string shown = "http://[";
  for (std::size_t i = shown.size(); i < 1024; ++i) shown += "\uFFFD";
  EXPECT_EQ(unresolved.error(), broken.url("/x") + ": Bad URL: Bad redirection: " + shown + "…");
}

TEST(HttpClientRedirects, OneTimeLimitCoversEveryHop) {
  // Each hop alone fits well within the limit; all of them together do not.
  HttpServer server(kept_alive());
  server.handle_others([](const httplib::Request& request, httplib::Response& response) {
    std::this_thread::sleep_for(1s);
    const std::size_t left = number_after(request.path, "/slow/").value_or(0);
    if (left > 0) {
      response.status = 302;
      response.set_header("Location", "/slow/" + std::to_string(left - 1));
    }
    response.set_content("end", "text/plain");
  });
  HttpClient client(3s);

  ASSERT_TRUE(client.get(server.url("/slow/0"), true).ok());
  const Result<HttpReply> reply = client.get(server.url("/slow/4"), true);
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("Network Error"), std::string::npos) << reply.error();
}

TEST(HttpClientFailures, TextsForUnusableUrlsAndUnreachableServers) {
  test::ClosedPort closed;
  RawServer listening({RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
  const std::string no_scheme =
      listening.url("/maker/veltra/x").substr(std::string("http://").size());
  struct Case {
    std::string url;
    std::string expected;
    bool exact;  // otherwise `expected` is a prefix
  };
  const std::string unresolvable = "http://" + std::string(64, 'a') + ".invalid/x";
  const Case cases[] = {
      {closed.url("/x"),
       closed.url("/x") + ": Connection Failed: Connect error: Connection refused (os error 111)",
       true},
      // The text shows the URL as it was sent.
      {closed.url("/a b\"<c>?d e#f"),
       closed.url("/a%20b%22%3Cc%3E?d%20e") +
           ": Connection Failed: Connect error: Connection refused (os error 111)",
       true},
      {"ftp://127.0.0.1/x", "ftp://127.0.0.1/x: Unknown Scheme", true},
      {"gopher://127.0.0.1/x", "gopher://127.0.0.1/x: Unknown Scheme", true},
      {"http://", "Bad URL: ", false},
      // No host: curl would take the first path segment for one.
      {"http:///" + no_scheme, "Bad URL: No host part in the URL", true},
      {"http:/" + no_scheme, "Bad URL: No host part in the URL", true},
      {"https://@:443/x", "Bad URL: No host part in the URL", true},
      {"http://:80/x", "Bad URL: ", false},
      {"http://127.0.0.1:99999/x", "Bad URL: ", false},
      // Port 0, which libcurl 7.77.0 refuses and 7.84.0 tries to connect to:
      // the same on every version.
      {"http://127.0.0.1:0/x", "Bad URL: Port number was not a decimal number between 0 and 65535",
       true},
      {"ftp://127.0.0.1:00/x", "Bad URL: Port number was not a decimal number between 0 and 65535",
       true},
      {no_scheme, "Bad URL: ", false},
      {"localhost:8000/maker/veltra/x", "Bad URL: ", false},
      // A label over 63 bytes fails in the resolver itself: no query leaves the machine.
      {unresolvable, unresolvable + ": Dns Failed: ", false},
  };
  HttpClient client(5s);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<HttpReply> get = client.get(c.url, true);
    const Result<HttpReply> post = client.post(c.url, kJson);
    ASSERT_FALSE(get.ok());
    ASSERT_FALSE(post.ok());
    EXPECT_EQ(get.error(), post.error());
    if (c.exact) {
      EXPECT_EQ(get.error(), c.expected);
    } else {
      EXPECT_EQ(get.error().substr(0, c.expected.size()), c.expected) << get.error();
    }
  }
  // The scheme is never guessed: the server behind the URL without one heard nothing.
  EXPECT_TRUE(listening.requests().empty());
}

TEST(HttpClientFailures, TextsForBrokenReplies) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<RawStep> script;
    std::string expected;  // "{url}" stands for the request URL
    bool exact;            // otherwise `expected` is a prefix
    std::chrono::milliseconds limit = 5s;
  };
  const Case cases[] = {
      {"not HTTP", {RawStep::send("hello\r\n\r\n")}, "{url}: Bad Status", false},
      {"status not a number",
       {RawStep::send("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n")},
       "{url}: Bad Status",
       false},
      {"two-digit status",
       {RawStep::send("HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n")},
       "{url}: Bad Status",
       false},
      {"unknown version",
       {RawStep::send("HTTP/7.1 200 OK\r\nContent-Length: 0\r\n\r\n")},
       "{url}: Bad Status",
       false},
      {"header without colon",
       {RawStep::send("HTTP/1.1 200 OK\r\nNo colon here\r\nContent-Length: 0\r\n\r\n")},
       "{url}: Bad Header",
       false},
      {"space in header name",
       {RawStep::send("HTTP/1.1 200 OK\r\nX Bad: 1\r\nContent-Length: 0\r\n\r\n")},
       "{url}: Bad Header",
       false},
      {"length not a number",
       {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\n")},
       "{url}: Bad Header",
       false},
      {"lengths that disagree",
       {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\nab")},
       "{url}: Bad Header: malformed header line: \"content-length: 2\"",
       true},
      {"control byte in value",
       {RawStep::send("HTTP/1.1 200 OK\r\nX-A: a\x01z\r\nContent-Length: 0\r\n\r\n")},
       "{url}: Bad Header",
       false},
      {"connection reset", {RawStep::reset()}, "{url}: Network Error: ", false},
      {"closed without reply", {}, "{url}: Network Error: ", false},
      {"body cut short", {RawStep::send(head + "0123456789")}, "{url}: Network Error: ", false},
      {"no reply in time", {RawStep::pause_for(20s)}, "{url}: Network Error: ", false, kShortLimit},
      {"body stalls after the headers",
       {RawStep::send(head + "0123456789"), RawStep::pause_for(20s)},
       "timed out reading response",
       true,
       kShortLimit},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(c.limit);
    RawServer server(c.script);
    const std::string url = server.url("/maker/veltra/x");
    std::string expected = c.expected;
    if (const auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, url);
    }
    const Result<HttpReply> reply = client.get(url, true);
    ASSERT_FALSE(reply.ok());
    if (c.exact) {
      EXPECT_EQ(reply.error(), expected);
    } else {
      EXPECT_EQ(reply.error().substr(0, expected.size()), expected) << reply.error();
    }
  }
}

// What a server sends beyond what the agent takes: a head or trailers past
// the client's bound, a line past curl's, a length no libcurl can hold, a
// coding never asked for. Each fails, or passes, alike on every libcurl
// (scripts/test-libcurl runs this against each macOS's), and fails at once,
// long before the time limit, for every kind of request.
TEST(HttpClientFailures, RepliesPastABoundOrInDoubtGetOneAnswer) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n";
  const std::string trailer = "X-Trailer: " + std::string(20, 't') + "\r\n";
  std::string trailers_within_bound;
  while (trailers_within_bound.size() < 150 * 1024) trailers_within_bound += trailer;
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  while (many_headers.size() < 2 * 1024 * 1024)
    many_headers += "X-Header: " + std::string(40, 'h') + "\r\n";
  // Three lines of 60 KiB: under the bound, and under each curl's own limits.
  std::string long_lines_within_bound = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 3; ++i)
    long_lines_within_bound += "X-Long: " + std::string(60 * 1024, 'l') + "\r\n";
  const std::string long_line(256 * 1024, 'v');
  const std::string too_large = "{url}: Network Error: reply head too large";
  const std::string json_reply = "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}";
  struct Case {
    const char* name;
    std::vector<RawStep> script;
    std::string expected;  // "{url}" stands for the request URL; "" for success
  };
  const Case cases[] = {
      {"endless trailers", {RawStep::send(chunked), RawStep::repeat(trailer)}, too_large},
      {"trailers within the bound", {RawStep::send(chunked + trailers_within_bound + "\r\n")}, ""},
      {"endless headers",
       {RawStep::send("HTTP/1.1 200 OK\r\n"), RawStep::repeat("X-Header: h\r\n")},
       too_large},
      {"a 2 MiB head", {RawStep::send(many_headers + "\r\n")}, too_large},
      {"long lines within the bound", {RawStep::send(long_lines_within_bound + json_reply)}, ""},
      {"a 256 KiB header line",
       {RawStep::send("HTTP/1.1 200 OK\r\nX-Long: " + long_line + "\r\n" + json_reply)},
       too_large},
      {"a 256 KiB status line",
       {RawStep::send("HTTP/1.1 200 " + long_line + "\r\n" + json_reply)},
       too_large},
      {"a length of 2^63",
       {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n{\"a\":1}")},
       "{url}: Bad Header: malformed header line: \"Content-Length: 9223372036854775808\""},
      {"a length past 64 bits",
       {RawStep::send(
           "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n{\"a\":1}")},
       "{url}: Bad Header: malformed header line: \"Content-Length: 99999999999999999999999\""},
      {"lengths that differ",
       {RawStep::send(
           "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Length: 8\r\n\r\n{\"a\":1}")},
       "{url}: Bad Header: malformed header line: \"Content-Length: 8\""},
      {"gzip, chunked",
       {RawStep::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, "
                      "chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n\r\n")},
       "{url}: Bad Header: unsupported transfer encoding: \"Transfer-Encoding: gzip, chunked\""},
      {"a folded header line",
       {RawStep::send("HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\n" + json_reply)},
       "{url}: Bad Header: malformed header line: \"  more\""},
  };

  for (const Case& c : cases) {
    for (const std::string kind : {"POST", "GET", "GET without body"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind);
      RawServer server(c.script);
      HttpClient client(20s);
      const std::string url = server.url("/maker/veltra/x");
      std::string expected = c.expected;
      if (const auto at = expected.find("{url}"); at != std::string::npos) {
        expected.replace(at, 5, url);
      }
      const auto start = std::chrono::steady_clock::now();
      const Result<HttpReply> reply =
          kind == "GET without body" ? client.get(url, false) : send(client, kind, url);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
      if (expected.empty()) {
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body, kind == "GET without body" ? "" : R"({"a":1})");
      } else {
        EXPECT_EQ(reply.ok() ? "(a reply)" : reply.error(), expected);
      }
    }
  }
}

// The memory a reply head takes is given back once its request has failed:
// libcurl keeps every head and trailer line on its handle until the next
// transfer, and the client closes such a handle.
TEST(HttpClientFailures, EndlessTrailersCostBoundedMemoryThatIsGivenBack) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n";
  RawServer flood({RawStep::send(chunked), RawStep::repeat("X: t\r\n")});
  RawServer good({RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")});
  HttpClient client(20s);
  ASSERT_TRUE(client.post(good.url("/warm-up"), kJson).ok());
  const size_t before = test::heap_in_use();
  for (int i = 0; i < 3; ++i) {
    const Result<HttpReply> reply = client.post(flood.url("/x"), kJson);
    EXPECT_EQ(reply.ok() ? "(a reply)" : reply.error(),
              flood.url("/x") + ": Network Error: reply head too large");
  }
  const auto growth = static_cast<long>(test::heap_in_use()) - static_cast<long>(before);
  EXPECT_LT(growth, 1024 * 1024) << "bytes of heap kept";
}

// A reply whose head ends before the blank line that closes its headers is
// no reply: nothing of it counts, a redirect in it is not followed.
TEST(HttpClientFailures, AReplyCutInsideItsHeadFails) {
  const std::pair<const char*, std::string> cuts[] = {
      {"after the status line", "HTTP/1.1 200 OK\r\n"},
      {"inside a header line", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"after a header line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"},
      {"inside the blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r"},
      {"in a redirect", "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n"},
      {"in an error reply", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n"},
  };
  for (const auto& [name, head] : cuts) {
    for (const std::string method : {"GET", "GET without body", "POST"}) {
      SCOPED_TRACE(method + " cut " + name);
      RawServer server({RawStep::send(head)});
      HttpClient client(5s);
      const std::string url = server.url("/maker/veltra/terminalGetWhitelist");

      const Result<HttpReply> reply =
          method == "GET without body" ? client.get(url, false) : send(client, method, url);
      EXPECT_FALSE(reply.ok());
      EXPECT_EQ(reply.ok() ? "" : reply.error(),
                url + ": Network Error: reply cut off before the end of its headers");
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

/// One request as it arrived on the wire.
struct WireRequest {
  std::string line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

WireRequest parse_wire(const std::string& raw) {
  WireRequest request;
  const std::size_t head_end = raw.find("\r\n\r\n");
  request.body = raw.substr(head_end + 4);
  std::size_t start = 0;
  for (std::size_t end; (end = raw.find("\r\n", start)) <= head_end; start = end + 2) {
    const std::string line = raw.substr(start, end - start);
    if (request.line.empty()) {
      request.line = line;
      continue;
    }
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return request;
}

std::set<std::string> names(const WireRequest& request) {
  std::set<std::string> result;
  for (const auto& [name, value] : request.headers) result.insert(name);
  return result;
}

/// What the client names itself: libcurl's name and the running library's version.
std::string default_user_agent() {
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

TEST(HttpClientWire, PostSendsTheBodyAsIsWithOnlyTheExpectedHeaders) {
  RawServer server(
      {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")});
  // Long enough that curl would otherwise ask for "100-continue".
  const std::string body = R"({"note":"中文 )" + std::string(4000, 'x') + "\"}";
  HttpClient client(5s);

  const Result<HttpReply> reply = client.post(server.url("/maker/veltra/terminalHeartbeat"), body);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body, "{}");
  ASSERT_EQ(server.requests().size(), 1u);
  const WireRequest wire = parse_wire(server.requests()[0]);
  EXPECT_EQ(wire.line, "POST /maker/veltra/terminalHeartbeat HTTP/1.1");
  EXPECT_EQ(names(wire), (std::set<std::string>{"accept", "content-length", "content-type", "host",
                                                "user-agent"}));
  EXPECT_EQ(wire.headers.at("user-agent"), default_user_agent());
  EXPECT_EQ(wire.headers.at("content-type"), "application/json");
  EXPECT_EQ(wire.headers.at("content-length"), std::to_string(body.size()));
  EXPECT_EQ(wire.headers.at("accept"), "*/*");
  EXPECT_EQ(wire.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(wire.body, body);
}

TEST(HttpClientWire, GetSendsTheNormalisedUrlWithOnlyTheExpectedHeaders) {
  RawServer server(
      {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")});
  HttpClient client(5s);
  // A base URL with a trailing slash keeps its double slash; a space and
  // non-ASCII text are percent-encoded; dot segments go.
  const std::string url = server.url("//maker/./veltra/x?type=a b&n=中");

  const Result<HttpReply> reply = client.get(url, true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body, "ok");
  ASSERT_EQ(server.requests().size(), 1u);
  const WireRequest wire = parse_wire(server.requests()[0]);
  EXPECT_EQ(wire.line, "GET //maker/veltra/x?type=a%20b&n=%E4%B8%AD HTTP/1.1");
  EXPECT_EQ(names(wire), (std::set<std::string>{"accept", "host", "user-agent"}));
  EXPECT_EQ(wire.headers.at("user-agent"), default_user_agent());
  EXPECT_EQ(wire.body, "");
}

TEST(HttpClientWire, TheTargetCarriesOnlyCharactersThatMayStandThere) {
  // One target of each kind (url_test.cpp has them all).
  const std::pair<std::string, std::string> cases[] = {
      {"/p\"q<r>s\\t`u{v}w|x^y?p\"q<r>s\\t`u{v}w|x^y",
       "/p%22q%3Cr%3Es%5Ct%60u%7Bv%7Dw%7Cx%5Ey?p%22q%3Cr%3Es%5Ct%60u%7Bv%7Dw%7Cx%5Ey"},
      {"/a\x01\tz?\x7f\n", "/a%01%09z?%7F%0A"},
      {"/中?n=中\xff", "/%E4%B8%AD?n=%E4%B8%AD%FF"},
      // An escape stays as written; a "%" that starts none is escaped itself.
      {"/%41%e4%zz%4?%%2f%", "/%41%e4%25zz%254?%25%2f%25"},
      // Unreserved and reserved characters stand as they are.
      {"/AZaz09-._~!$&'()*+,;=:@[]/x?a=/?:@!$&'()*+,;=[]",
       "/AZaz09-._~!$&'()*+,;=:@[]/x?a=/?:@!$&'()*+,;=[]"},
      {"/x?q#frag<>", "/x?q"},
  };
  RawServer server(
      {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok")});
  HttpClient client(5s);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [raw, sent] = cases[i];
    SCOPED_TRACE(raw);
    const Result<HttpReply> reply = client.get(server.url(raw), true);
    ASSERT_TRUE(reply.ok()) << reply.error();
    ASSERT_EQ(server.requests().size(), i + 1);
    EXPECT_EQ(server.request_lines()[i], "GET " + sent + " HTTP/1.1");
  }
}

// A URL too long for one write goes out whole, up to libcurl's own limit of
// 1 MiB on a request: libcurl 8.4.0 to 8.6.0, left to their default upload
// buffer, sent no more than 128 KiB of a GET's head and then waited for the
// time limit.
TEST(HttpClientWire, ALongUrlGoesOutWhole) {
  for (const std::size_t length : {100'000, 200'000, 1'000'000}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + std::to_string(length));
      RawServer server(
          {RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")});
      HttpClient client(10s);
      const std::string path = "/" + std::string(length, 'a');

      const Result<HttpReply> reply = send(client, method, server.url(path));
      ASSERT_TRUE(reply.ok()) << reply.error().substr(0, 200);
      ASSERT_EQ(server.requests().size(), 1u);
      EXPECT_EQ(server.request_lines().front(), method + " " + path + " HTTP/1.1");
    }
  }
}

// A request head past that limit never goes out, on a new connection or a
// kept one: it fails as too large, told apart from a reply line past curl's
// limit of 100 KiB, which is what a server sends after the request went out.
TEST(HttpClientWire, ARequestPastLibcurlsLimitIsTooLargeAndNotSent) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const std::string too_long = "/" + std::string(1'100'000, 'a');
  for (const bool kept : {false, true}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + (kept ? " on a kept connection" : " on a new connection"));
      RawServer server({RawStep::send(reply), RawStep::read_request(), RawStep::send(reply)});
      HttpClient client(10s);
      if (kept) {
        ASSERT_TRUE(send(client, method, server.url("/first")).ok());
      }

      const Result<HttpReply> failed = send(client, method, server.url(too_long));
      ASSERT_FALSE(failed.ok());
      EXPECT_TRUE(failed.error().ends_with(": Network Error: request too large")) << failed.error();
      EXPECT_EQ(server.requests().size(), kept ? 1u : 0u);
    }
  }
}

// User information in a URL or a Location is dropped, never sent as a login
// nor shown: the client sends no credentials.
TEST(HttpClientWire, NoCredentialsLeaveTheClient) {
  HttpServer server(kept_alive());
  server.handle_others(answer_redirect_paths);
  const std::string with_login = "http://agent:s3cret@127.0.0.1:" + std::to_string(server.port());
  HttpClient client(5s);

  const Result<HttpReply> direct = client.get(with_login + "/target", true);
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(direct->body, "target");
  const std::string location = with_login + "/target";
  for (const std::string method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const Result<HttpReply> redirected =
        send(client, method, server.url(status_path(302, location.c_str())));
    ASSERT_TRUE(redirected.ok()) << redirected.error();
    EXPECT_EQ(redirected->body, "target");
  }
  const std::vector<SeenRequest> seen = server.requests_to("/target");
  ASSERT_EQ(seen.size(), 3u);
  for (const SeenRequest& request : seen) EXPECT_EQ(request.header("Authorization"), "");

  const test::ClosedPort closed;
  const Result<HttpReply> failed =
      client.get("http://agent:s3cret@127.0.0.1:" + std::to_string(closed.port()) + "/x", true);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with(closed.url("/x") + ": Connection Failed"))
      << failed.error();
}

TEST(HttpClientWire, ProxySettingsInTheEnvironmentAreIgnored) {
  test::ClosedPort dead_proxy;
  const std::string proxy = dead_proxy.url("");
  std::vector<std::unique_ptr<test::ScopedEnv>> env;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.push_back(std::make_unique<test::ScopedEnv>(name, proxy));
  }
  env.push_back(std::make_unique<test::ScopedEnv>("no_proxy", std::nullopt));
  env.push_back(std::make_unique<test::ScopedEnv>("NO_PROXY", std::nullopt));
  HttpServer server(kept_alive());
  server.handle("/x", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("direct", "text/plain");
  });
  HttpClient client(5s);

  const Result<HttpReply> reply = client.get(server.url("/x"), true);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body, "direct");
}

// A server may close or reset a kept-alive connection at any moment, also
// after it has read the next request on it, and what its system then tells
// the client does not show whether it read the request. Once any byte of a
// request has gone out, the request fails rather than go out again on a new
// connection: a task report sent twice is reported twice.
TEST(HttpClientConnections, ARequestIsSentAtMostOnce) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::vector<RawStep> after_first_reply;  // what the server does with the second request
  };
  const Case cases[] = {
      {"closed after reading it", {RawStep::read_request()}},
      {"reset after reading it", {RawStep::read_request(), RawStep::reset()}},
      // A POST's body left unread makes the server's system reset the connection.
      {"closed with its body unread", {RawStep::read_head()}},
      {"reset inside the status line",
       {RawStep::read_request(), RawStep::send("HTTP/1.1 20"), RawStep::reset()}},
  };
  for (const Case& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + c.name);
      std::vector<RawStep> script{RawStep::send(reply)};
      script.insert(script.end(), c.after_first_reply.begin(), c.after_first_reply.end());
      RawServer server(script);
      HttpClient client(5s);
      const std::string url = server.url("/maker/veltra/terminalReportTask");

      const Result<HttpReply> first = send(client, method, url);
      ASSERT_TRUE(first.ok()) << first.error();
      const Result<HttpReply> second = send(client, method, url);
      EXPECT_FALSE(second.ok());
      EXPECT_EQ(second.ok() ? "" : second.error(),
                url + ": Network Error: Empty reply from server");
      EXPECT_EQ(server.requests().size(), 2u);

      // The connection that failed is not used again: the next request goes
      // out on a new one and succeeds.
      const Result<HttpReply> third = send(client, method, url);
      ASSERT_TRUE(third.ok()) << third.error();
      EXPECT_EQ(server.requests().size(), 3u);
    }
  }
}

TEST(HttpClientConnections, ANewConnectionClosedUnansweredFailsAlike) {
  RawServer server({});
  HttpClient client(5s);
  const std::string url = server.url("/maker/veltra/terminalHeartbeat");

  const Result<HttpReply> reply = client.post(url, kJson);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), url + ": Network Error: Empty reply from server");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTls, ASelfSignedServerIsRefused) {
  const test::SelfSigned identity;
  ASSERT_NE(identity.key, nullptr);
  HttpServer server({.tls = ServerTls{identity.cert, identity.key}});
  server.reply("/x", {200, "secret"});
  HttpClient client(5s);
  const std::string url = server.url("/x");

  const Result<HttpReply> reply = client.get(url, true);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().substr(0, url.size() + 20), url + ": Connection Failed:")
      << reply.error();
  EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();
  EXPECT_EQ(server.total_count(), 0u);
}

TEST(HttpClientBodies, ReadUpToTenMebibytes) {
  HttpServer server(kept_alive());
  server.handle_others([](const httplib::Request& request, httplib::Response& response) {
    response.set_content(std::string(number_after(request.path, "/big/").value_or(0), 'x'),
                         "text/plain");
  });
  HttpClient client(10s);
  const std::size_t cap = kMaxReplyBodyBytes;
  const std::string at_cap = server.url("/big/" + std::to_string(cap));
  const std::string over_cap = server.url("/big/" + std::to_string(cap + 1));

  const Result<HttpReply> full = client.get(at_cap, true);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->body.size(), cap);

  const Result<HttpReply> too_large = client.get(over_cap, true);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(),
            over_cap + ": Network Error: reply too large: body over 10485760 bytes");

  // A body that is not read cannot be too large.
  const Result<HttpReply> dropped = client.get(over_cap, false);
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  EXPECT_EQ(dropped->status, 200);
  EXPECT_EQ(dropped->body, "");
}

// A body that is not needed and stops coming is given up about a second
// after its head, long before the request's time limit.
TEST(HttpClientBodies, AnUnreadBodyIsNotWaitedFor) {
  RawServer server({RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123"),
                    RawStep::pause_for(20s)});
  HttpClient client(15s);  // less than the pause

  const auto start = std::chrono::steady_clock::now();
  const Result<HttpReply> reply = client.get(server.url("/x"), false);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// A body that is not needed and comes in whole soon after its head, with it
// or a little later, is passed over, so the connection carries the next
// request.
TEST(HttpClientBodies, AnUnreadBodyThatComesSoonKeepsTheConnection) {
  struct Case {
    const char* name;
    std::string head;  // of the reply to the GET whose body is not read
    std::string body;
    std::chrono::milliseconds body_after;  // between the head and the body
    bool first_ok;
  };
  const Case cases[] = {
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 5", "first", 0ms, true},
      {"short body a little later", "HTTP/1.1 200 OK\r\nContent-Length: 5", "first", 100ms, true},
      {"chunked body a little later", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked",
       "5\r\nfirst\r\n0\r\n\r\n", 100ms, true},
      {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0", "", 0ms, true},
      {"no body", "HTTP/1.1 204 No Content", "", 0ms, true},
      {"error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 5", "first", 0ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server({RawStep::send(c.head + "\r\n\r\n"), RawStep::pause_for(c.body_after),
                      RawStep::send(c.body), RawStep::read_request(),
                      RawStep::send("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond")});
    HttpClient client(5s);

    EXPECT_EQ(client.get(server.url("/a"), false).ok(), c.first_ok);
    const Result<HttpReply> reply = client.get(server.url("/b"), true);
    ASSERT_TRUE(reply.ok()) << reply.error();
    // On a new connection the first reply would come again.
    EXPECT_EQ(reply->body, "second");
  }
}

TEST(HttpClientBodies, InterimRepliesAreSkipped) {
  RawServer server({RawStep::send(
      "HTTP/1.1 100 Continue\r\n\r\n"
      "HTTP/1.1 201 Created\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone")});
  HttpClient client(5s);

  const Result<HttpReply> reply = client.post(server.url("/x"), kJson);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, "done");
}

TEST(HttpClientConcurrency, ThreadsShareOneClient) {
  HttpServer server(kept_alive());
  server.handle("/echo", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.method == "GET" ? request.get_param_value("n") : request.body,
                         "text/plain");
  });
  HttpClient client(10s);
  constexpr int kThreads = 4;
  constexpr int kRequests = 50;
  std::atomic<int> good{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string tag = std::to_string(t) + "-" + std::to_string(i);
        const Result<HttpReply> reply = i % 2 == 0 ? client.get(server.url("/echo?n=" + tag), true)
                                                   : client.post(server.url("/echo"), tag);
        if (reply.ok() && reply->body == tag) ++good;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(good, kThreads * kRequests);
}

TEST(HttpClientConcurrency, ARequestInFlightDoesNotHoldUpOthers) {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;      // guarded by mutex
  bool released = false;  // guarded by mutex
  HttpServer server(kept_alive());
  server.handle("/hold", [&](const httplib::Request&, httplib::Response& response) {
    std::unique_lock lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait_for(lock, 20s, [&] { return released; });
    response.set_content("held", "text/plain");
  });
  server.handle("/quick", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("quick", "text/plain");
  });
  HttpClient client(30s);

  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    const Result<HttpReply> reply = client.get(server.url("/hold"), true);
    EXPECT_TRUE(reply.ok() && reply->body == "held");
    slow_done = true;
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return held; }));
  }
  const Result<HttpReply> quick = client.get(server.url("/quick"), true);
  EXPECT_FALSE(slow_done);  // the quick request finished while the slow one was in flight
  {
    std::scoped_lock lock(mutex);
    released = true;
  }
  changed.notify_all();
  slow.join();
  ASSERT_TRUE(quick.ok()) << quick.error();
  EXPECT_EQ(quick->body, "quick");
}

}  // namespace
}  // namespace veltra
