/*
 * Drives a live HttpServer over loopback with httplib clients and checks both what comes back on
 * the wire and what the server recorded. Each test builds its own server, or one per loop pass, so
 * counts, records and connections start from zero. Client and server share the process, which lets
 * a test read the record as soon as a response is in. Only the last test sends from a second
 * thread, because there the waiting itself is under test.
 */
#include "kit/http_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace veltra::test {
namespace {

using namespace std::chrono_literals;

/// A client of `server` that keeps its connection when the server lets it.
httplib::Client client_of(const HttpServer& server) {
  // An httplib client closes its connection after each request unless told otherwise. Without the
  // keep-alive setting, the connection test would see three connections whatever the server
  // allowed.
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  return client;
}

TEST(HttpServer, RecordsAndCountsEveryRequestWhoeverAnswersIt) {
  // An endpoint is named by what follows the base path, without the query: "/base/scripted?x=1"
  // counts as "scripted". A path outside the base keeps its whole name, as "/outside" does.
  HttpServer server({.base_path = "/base/"});
  server.reply("scripted", {201, R"({"a":1})", "/elsewhere"});
  server.handle("handled", [&server](const httplib::Request& request, httplib::Response& response) {
    // A handler runs after its request is counted.
    response.set_content(request.body + std::to_string(server.count("handled")), "text/plain");
  });
  struct Case {
    const char* method;
    const char* target;
    const char* endpoint;
    int status;
    const char* body;
    const char* location;
  };
  // The rows cover a scripted reply, a handler, and the default answer of 200 with "{}" inside and
  // outside the base path. "sent1" is the posted body followed by the count, already 1 when the
  // handler runs.
  const Case cases[] = {
      {"POST", "/base/scripted?x=1", "scripted", 201, R"({"a":1})", "/elsewhere"},
      {"POST", "/base/handled", "handled", 200, "sent1", ""},
      {"GET", "/base/other", "other", 200, "{}", ""},
      {"DELETE", "/outside", "/outside", 200, "{}", ""},
  };
  httplib::Client client = client_of(server);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const httplib::Result result =
        std::string(c.method) == "POST"
            ? client.Post(c.target, {{"X-Test", "yes"}}, "sent", "text/plain")
        : std::string(c.method) == "GET" ? client.Get(c.target, {{"X-Test", "yes"}})
                                         : client.Delete(c.target, {{"X-Test", "yes"}});
    // A failed request leaves a Result without a response, so this must stop the test before the
    // lines below dereference it.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->get_header_value("Location"), c.location);
    EXPECT_EQ(server.count(c.endpoint), 1u);
    const std::vector<SeenRequest> seen = server.requests_to(c.endpoint);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    // The recorded target keeps its query, although the endpoint used for the lookup has lost it.
    EXPECT_EQ(seen[0].target, c.target);
    EXPECT_EQ(seen[0].body, std::string(c.method) == "POST" ? "sent" : "");
    // Sent as "X-Test" and looked up in lower case, since HTTP header names ignore case.
    EXPECT_EQ(seen[0].header("x-test"), "yes");
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));
  EXPECT_EQ(server.total_count(), std::size(cases));

  // An answer set later replaces the one before, for one endpoint or for the others.
  server.handle("scripted", [](const httplib::Request&, httplib::Response& response) {
    response.status = 503;
  });
  server.handle_others([](const httplib::Request&, httplib::Response& response) {
    response.set_content("others", "text/plain");
  });
  EXPECT_EQ(client.Get("/base/scripted")->status, 503);
  EXPECT_EQ(client.Get("/base/other")->body, "others");
  EXPECT_EQ(client.Get("/base/handled")->body, "2");  // GET without a body, the second request
}

TEST(HttpServer, ScriptedRepliesComeInTurnAndTheLastRepeats) {
  HttpServer server;
  // Five requests against three replies: the first three use them up in order, and the fourth and
  // fifth get the last one again.
  server.replies("/x", {{500, "first"}, {200, "second"}, {404, "last"}});
  httplib::Client client = client_of(server);

  std::vector<std::string> bodies;
  for (int i = 0; i < 5; ++i) bodies.push_back(client.Get("/x")->body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"first", "second", "last", "last", "last"}));
}

TEST(HttpServer, ForgetDropsTheRecordAndKeepsTheCounts) {
  for (const bool keep_records : {true, false}) {
    SCOPED_TRACE(keep_records ? "records kept" : "counts only");
    HttpServer server({.keep_records = keep_records});
    httplib::Client client = client_of(server);
    EXPECT_EQ(server.first_arrival("/x"), std::nullopt);
    // Both readings use the server's own clock, so the arrival time can be compared with them
    // directly.
    const auto before = HttpServer::Clock::now();
    ASSERT_TRUE(client.Get("/x"));
    ASSERT_TRUE(client.Get("/x"));
    ASSERT_TRUE(client.Get("/y"));
    const auto after = HttpServer::Clock::now();

    EXPECT_EQ(server.requests().size(), keep_records ? 3u : 0u);
    // Records are 3 or 0 before this call depending on the option, but empty after it in both
    // passes, while counts and first arrivals must survive.
    server.forget();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(server.counts(), (std::map<std::string, size_t>{{"/x", 2}, {"/y", 1}}));
    EXPECT_EQ(server.total_count(), 3u);
    ASSERT_TRUE(server.first_arrival("/x").has_value());
    EXPECT_GE(*server.first_arrival("/x"), before);
    EXPECT_LE(*server.first_arrival("/x"), after);
  }
}

TEST(HttpServer, KeepAliveDecidesWhetherAConnectionCarriesTheNextRequest) {
  for (const bool keep_alive : {false, true}) {
    SCOPED_TRACE(keep_alive ? "kept alive" : "closed after each reply");
    HttpServer server({.keep_alive = keep_alive});
    {
      // The inner scope ends the client, and with it the client's connection, before the server's
      // totals are read.
      httplib::Client client = client_of(server);
      for (int i = 0; i < 3; ++i) {
        const httplib::Result result = client.Get("/x");
        ASSERT_TRUE(result);
        // HTTP/1.1 connections persist by default, so a kept one needs no Connection header.
        EXPECT_EQ(result->get_header_value("Connection"), keep_alive ? "" : "close");
      }
    }
    EXPECT_EQ(server.connections(), keep_alive ? 1u : 3u);
    // Connections open from different client ports, so distinct peer ports give a second count of
    // them: three when each reply closes, one when kept alive.
    std::set<int> ports;
    for (const SeenRequest& request : server.requests()) ports.insert(request.peer_port);
    EXPECT_EQ(ports.size(), server.connections());
  }
}

TEST(HttpServer, WaitForReturnsOnceTheRequestsArrive) {
  HttpServer server;
  std::thread sender([&server] {
    httplib::Client client = client_of(server);
    for (int i = 0; i < 2; ++i) client.Post("/x", "", "text/plain");
  });
  EXPECT_TRUE(server.wait_for("/x", 2));
  sender.join();
  // The sender has been joined, so the count stays at 2 and both waits must time out; the short
  // limit keeps that quick.
  EXPECT_FALSE(server.wait_for("/x", 3, 50ms));
  EXPECT_FALSE(server.wait_for("/y", 1, 50ms));
}

}  // namespace
}  // namespace veltra::test
