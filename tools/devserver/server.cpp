/*
 * Answers the agent's requests with JSON and prints a line for each. install() binds the routes to
 * this object, whose handlers then run on the library's threads. The two POST handlers read their
 * body through object_body(); heartbeat() draws ids from next_task(), and report_task() checks
 * them with was_handed_out(). The GET handlers depend only on the request, the constant options
 * and fixed tables, so they take no lock except for printing. Requests that reach no handler are
 * answered by the error handler set in install().
 */
#include "devserver/server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <ctime>
#include <exception>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace veltra::devserver {
namespace {

using Json = nlohmann::json;
using httplib::Request;
using httplib::Response;

/// The agent's requests are a few hundred bytes; anything far larger is refused.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
/// Longer values are cut in the printed lines.
constexpr std::size_t kMaxShownBytes = 120;
/// An idle kept-alive connection holds up the end of the server this long.
constexpr time_t kKeepAliveSeconds = 1;

// Used both as "latest_version" and in the file name of the download URL.
constexpr const char* kLatestVersion = "0.2.0";

std::string endpoint_path(const char* endpoint) {
  return std::string("/maker/veltra/") + endpoint;
}

// Without the replace handler, dump() throws on a string that is not UTF-8. Such bytes can come in
// through a query, as with device_id=%FF, which pull_policy() echoes. The -1 keeps the JSON on one
// line.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The body set here is never empty, and by that the error handler in install() knows that a
// refusal has been answered.
void reply(Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(compact(body), "application/json");
}

Json error_body(int code, const std::string& message) {
  return Json::object({{"code", code}, {"msg", message}});
}

/// `text` fit for one line: control characters written as \xNN, and cut after
/// kMaxShownBytes at the start of a UTF-8 character.
std::string printable(std::string_view text) {
  std::size_t cut = text.size();
  if (cut > kMaxShownBytes) {
    // text[cut] is a valid index because the text is longer than the limit. If a three-byte
    // character begins at byte 119, byte 120 is a continuation byte, so the cut moves back to 119
    // and the character is left out whole.
    cut = kMaxShownBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string shown;
  for (const char c : text.substr(0, cut)) {
    // Plain char may be signed; without the cast, the bytes of UTF-8 characters would be negative
    // and count as control characters.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      // A line feed, 0x0A, becomes \x0a, so it cannot split the printed line. The limit counts
      // input bytes, so escaped text may come out longer than 120.
      shown += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    } else {
      shown += c;
    }
  }
  return cut < text.size() ? shown + "…" : shown;
}

/// A member of `object` as a line shows it: a string without quotes, any
/// other value as JSON, "-" when absent.
std::string shown_member(const Json& object, const char* key) {
  // report_task() passes whatever "result" holds, so a value that is no object is treated like an
  // absent member.
  if (!object.is_object()) return "-";
  const auto it = object.find(key);
  if (it == object.end()) return "-";
  // printable() only views the string, and a temporary from compact() lives until the end of this
  // statement.
  return printable(it->is_string() ? it->get_ref<const std::string&>() : compact(*it));
}

/// A query value as a line shows it, "-" when absent.
std::string shown_query(const Request& request, const char* name) {
  // A parameter that is present but empty is shown as empty text, not as "-".
  return request.has_param(name) ? printable(request.get_param_value(name)) : "-";
}

/// The request body as a JSON object, or why it is not one.
Result<Json> object_body(const Request& request) {
  Json body;
  try {
    // An empty body is a parse error too. The message can quote parts of the body, so callers pass
    // it through printable() before it goes into a line.
    body = Json::parse(request.body);
  } catch (const Json::exception& error) {
    return Error{std::string("invalid JSON: ") + error.what()};
  }
  if (!body.is_object()) return Error{"the body is not a JSON object"};
  return body;
}

/// The entries of the whitelist `type`, or nothing for an unknown type.
const Json* whitelist(const std::string& type) {
  // Both tables are built once, on the first call, which the language makes safe between threads.
  // They are never changed afterwards, so handlers may share the returned pointers without a lock.
  static const Json usb = Json::array({
      Json::object({{"vendor_id", "05ac"}, {"product_id", "12a8"}, {"name", "iPhone"}}),
      Json::object({{"vendor_id", "0781"}, {"product_id", "5581"}, {"name", "SanDisk Ultra"}}),
  });
  static const Json application = Json::array({
      Json::object({{"bundle_id", "com.apple.Safari"}, {"name", "Safari"}}),
      Json::object({{"bundle_id", "com.apple.Terminal"}, {"name", "Terminal"}}),
      Json::object({{"bundle_id", "com.microsoft.VSCode"}, {"name", "Visual Studio Code"}}),
  });
  if (type == "usb") return &usb;
  if (type == "application") return &application;
  return nullptr;
}

std::string status_reason(int status) {
  switch (status) {
    case 404:
      return "no such endpoint";
    case 413:
      return "body too large";
    case 400:
      return "malformed request";
    default:
      return "request refused";
  }
}

}  // namespace

DevServer::DevServer(Options options, std::FILE* out) : options_(std::move(options)), out_(out) {}

// Call it before the server is bound, since the socket options are applied when the listening
// socket is created. The callbacks capture `this`.
void DevServer::install(httplib::Server& server) {
  // A larger body gets 413 from the library and reaches no handler.
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  // The library's default adds SO_REUSEPORT, which lets a second server share
  // a port that is in use instead of failing; keep only SO_REUSEADDR.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server.Post(endpoint_path("terminalHeartbeat"),
              [this](const Request& q, Response& r) { heartbeat(q, r); });
  server.Post(endpoint_path("terminalReportTask"),
              [this](const Request& q, Response& r) { report_task(q, r); });
  server.Get(endpoint_path("terminalPullPolicy"),
             [this](const Request& q, Response& r) { pull_policy(q, r); });
  server.Get(endpoint_path("terminalGetWhitelist"),
             [this](const Request& q, Response& r) { get_whitelist(q, r); });
  server.Get(endpoint_path("terminalCheckUpdate"),
             [this](const Request& q, Response& r) { check_update(q, r); });
  // Called for every status of 400 or more; the endpoints fill their own
  // error bodies, so only the server's own refusals (unknown path, body too
  // large, broken request) are answered and printed here.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([this](const Request& request, Response& response) {
        // Leaves a reply that already has a body as it is, which also avoids a second printed line
        // for it.
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string reason = status_reason(response.status);
        reply(response, response.status, error_body(response.status, reason));
        print(printable(request.method) + " " + printable(request.path) + " → " +
              std::to_string(response.status) + " " + reason);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Reached when a handler throws. reply() fills the body, so the error handler then passes this
  // reply over.
  server.set_exception_handler(
      [this](const Request& request, Response& response, std::exception_ptr) {
        reply(response, 500, error_body(500, "internal error"));
        print(printable(request.method) + " " + printable(request.path) + " → 500 internal error");
      });
}

void DevServer::print(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills a local variable, whereas localtime would share one buffer among the handler
  // threads.
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[16] = "";
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  // The line is put together before the lock is taken, so other threads wait only for the write
  // itself.
  const std::string line = std::string(stamp) + " " + text + "\n";
  std::scoped_lock lock(out_mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Output to a pipe or file is buffered; without the flush, a reader waiting for the "listening"
  // line would not see it in time.
  std::fflush(out_);
}

void DevServer::heartbeat(const Request& request, Response& response) {
  const Result<Json> parsed = object_body(request);
  if (!parsed) {
    reply(response, 400, error_body(400, parsed.error()));
    print("POST terminalHeartbeat → 400 " + printable(parsed.error()));
    return;
  }
  const Json& body = parsed.value();
  // Called only after the body was accepted, so a refused heartbeat neither counts nor uses up an
  // id.
  const std::int64_t id = next_task();
  // Stays null when no task is due: the reply then holds "task":null instead of lacking the
  // member.
  Json task = nullptr;
  std::string outcome = "no task";
  if (id != 0) {
    task = Json::object({{"id", id}, {"type", options_.task_type}});
    outcome = "task " + std::to_string(id) + " (" + printable(options_.task_type) + ")";
  }
  reply(response, 200,
        Json::object({{"code", 200}, {"msg", "ok"}, {"data", Json::object({{"task", task}})}}));
  print("POST terminalHeartbeat device=" + shown_member(body, "device_id") + " host=" +
        shown_member(body, "hostname") + " ip=" + shown_member(body, "ip") + " → " + outcome);
}

void DevServer::report_task(const Request& request, Response& response) {
  const Result<Json> parsed = object_body(request);
  if (!parsed) {
    reply(response, 400, error_body(400, parsed.error()));
    print("POST terminalReportTask → 400 " + printable(parsed.error()));
    return;
  }
  const Json& body = parsed.value();
  // An absent "result" becomes null, for which shown_member() gives "-".
  const Json result = body.value("result", Json());
  std::string line = "POST terminalReportTask task " + shown_member(body, "task_id") +
                     " status=" + shown_member(body, "status") +
                     " note=" + shown_member(result, "note");
  const Json task_id = body.value("task_id", Json());
  // The type is checked first, so an id sent as "1" or 1.5 is marked as foreign without being
  // converted. The mark is only printed; the reply is 200 either way.
  if (!task_id.is_number_integer() || !was_handed_out(task_id.get<std::int64_t>())) {
    line += " (not a task of this server)";
  }
  reply(response, 200, Json::object({{"code", 200}, {"msg", "ok"}}));
  print(line);
}

void DevServer::pull_policy(const Request& request, Response& response) {
  const std::int64_t code = options_.policy_code;
  const Json policy = Json::object({{"device_id", request.get_param_value("device_id")},
                                    {"policy_version", 1},
                                    {"usb_storage", "read_only"},
                                    {"application_control", "audit"}});
  // The HTTP status stays 200 whatever the option says; only "code" and "msg" in the body change,
  // and the policy is sent along in both cases.
  reply(response, 200,
        Json::object(
            {{"code", code}, {"msg", code == 200 ? "ok" : "policy withheld"}, {"data", policy}}));
  print("GET terminalPullPolicy device_id=" + shown_query(request, "device_id") + " → code " +
        std::to_string(code));
}

void DevServer::get_whitelist(const Request& request, Response& response) {
  // A missing parameter reads as an empty string, which whitelist() does not know, so it is
  // refused like a wrong type.
  const std::string type = request.get_param_value("type");
  const Json* entries = whitelist(type);
  if (entries == nullptr) {
    reply(response, 400, error_body(400, "unknown whitelist type; known: usb, application"));
    print("GET terminalGetWhitelist type=" + shown_query(request, "type") + " → 400 unknown type");
    return;
  }
  reply(response, 200,
        Json::object({{"code", 200},
                      {"msg", "ok"},
                      {"data", Json::object({{"type", type}, {"items", *entries}})}}));
  // `type` needs no printable() here, as it can only be "usb" or "application".
  print("GET terminalGetWhitelist type=" + type + " → " + std::to_string(entries->size()) +
        " entries");
}

void DevServer::check_update(const Request& request, Response& response) {
  Json data = Json::object({{"has_update", options_.has_update}});
  if (options_.has_update) {
    const std::string host =
        request.has_header("Host") ? request.get_header_value("Host") : options_.host;
    data["latest_version"] = kLatestVersion;
    data["download_url"] =
        "http://" + host + "/downloads/veltra-" + std::string(kLatestVersion) + ".pkg";
  }
  reply(response, 200, Json::object({{"code", 200}, {"msg", "ok"}, {"data", data}}));
  print("GET terminalCheckUpdate current_version=" + shown_query(request, "current_version") +
        " platform=" + shown_query(request, "platform") +
        " → has_update=" + (options_.has_update ? "true" : "false"));
}

// With task_every 2, heartbeats 1 and 3 give 0, while 2 and 4 give ids 1 and 2. Count and id
// change under one lock, so heartbeats arriving together never share an id.
std::int64_t DevServer::next_task() {
  std::scoped_lock lock(tasks_mutex_);
  ++heartbeats_;
  // The test for 0 comes first because a remainder by zero is undefined.
  if (options_.task_every == 0 || heartbeats_ % options_.task_every != 0) return 0;
  return next_task_id_++;
}

bool DevServer::was_handed_out(std::int64_t id) {
  std::scoped_lock lock(tasks_mutex_);
  // Ids are handed out from 1 without gaps, so a range check replaces a list of them. After ids 1
  // and 2 the next is 3, and both 0 and 3 are refused.
  return id >= 1 && id < next_task_id_;
}

}  // namespace veltra::devserver
