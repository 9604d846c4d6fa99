/*
 * Leaves the handle's trust settings as they are and reports success.
 */
#include "http/system_trust.hpp"

namespace veltra {

struct SystemTrust::Store {};

SystemTrust::SystemTrust() = default;
SystemTrust::~SystemTrust() = default;

CURLcode SystemTrust::apply(CURL*) const {
  return CURLE_OK;
}

}  // namespace veltra
