// Fuzz target: the URL functions on a request URL and a Location from the
// server. The input is the base URL, a newline, and the reference.
#include "http/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// Whether `text` holds only what may stand in a request target: unreserved
/// and reserved characters, and "%" only as the start of an escape.
bool is_sendable(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2])) {
        return false;
      }
    } else if (c <= ' ' || c >= 0x7f ||
               std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

void check_sent(const veltra::UrlParts& parts) {
  // Only the path and the query are encoded; the authority is sent as written.
  veltra::UrlParts target = parts;
  target.scheme.reset();
  target.authority.reset();
  if (!is_sendable(veltra::url_text(target))) std::abort();
  veltra::lacks_host(parts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view base = input.substr(0, newline);
  const std::string_view reference =
      newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  const veltra::UrlParts base_parts = veltra::split_url(base);
  const veltra::UrlParts reference_parts = veltra::split_url(reference);
  if (base_parts.path.find_first_of("?#") != std::string::npos) std::abort();
  check_sent(base_parts);
  const veltra::UrlParts resolved = veltra::resolve_reference(base_parts, reference_parts);
  if (reference_parts.scheme && resolved.scheme != reference_parts.scheme) std::abort();
  check_sent(resolved);

  const std::string path = veltra::remove_dot_segments(reference_parts.path);
  if (path.size() > reference_parts.path.size()) std::abort();
  const std::string encoded = veltra::encode_query_component(reference);
  if (encoded.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") !=
      std::string::npos) {
    std::abort();
  }
  return 0;
}
