#include "base/json.hpp"

namespace veltra {

Result<Json> read_json(std::string_view) { return Error{"not implemented"}; }

std::string write_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace veltra
