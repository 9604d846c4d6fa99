#include "comm/http_client.hpp"

namespace veltra {

struct HttpClient::Pool {};

HttpClient::HttpClient(std::chrono::milliseconds time_limit)
    : pool_(std::make_unique<Pool>()), time_limit_(time_limit) {}

HttpClient::~HttpClient() = default;

Result<HttpReply> HttpClient::post(const std::string&, const std::string&) {
  return Error{"not implemented"};
}

Result<HttpReply> HttpClient::get(const std::string&, bool) { return Error{"not implemented"}; }

std::string encode_query_component(std::string_view value) { return std::string(value); }

}  // namespace veltra
