#include "http/libcurl_compat.hpp"

#include <dlfcn.h>

#include <array>

namespace veltra {
namespace {

constexpr unsigned int kProtocolsStrVersion = 0x075500;  // 7.85.0
constexpr unsigned int kUrlStrerrorVersion = 0x075000;   // 7.80.0
constexpr unsigned int kTooLargeVersion = 0x080600;      // 8.6.0

// CURLE_TOO_LARGE, by its number: the headers the agent is built with may
// be older than the code.
constexpr auto kCurlTooLarge = static_cast<CURLcode>(100);

/// curl_url_strerror's texts for the codes that libcurl before 7.80.0 knows,
/// indexed by code.
constexpr std::array<const char*, CURLUE_NO_FRAGMENT + 1> kUrlErrorTexts = {
    "No error",
    "An invalid CURLU pointer was passed as argument",
    "An invalid 'part' argument was passed as argument",
    "Malformed input to a URL function",
    "Port number was not a decimal number between 0 and 65535",
    "Unsupported URL scheme",
    "URL decode error, most likely because of rubbish in the input",
    "A memory function failed",
    "Credentials was passed in the URL when prohibited",
    "An unknown part ID was passed to a URL API function",
    "No scheme part in the URL",
    "No user part in the URL",
    "No password part in the URL",
    "No options part in the URL",
    "No host part in the URL",
    "No port part in the URL",
    "No query part in the URL",
    "No fragment part in the URL",
};

using UrlStrerror = const char* (*)(CURLUcode);

/// curl_url_strerror of the running libcurl, looked up once.
UrlStrerror looked_up_url_strerror() {
  // dlsym() gives null when no loaded library exports the name, so callers must check before
  // calling. The static's initialisation is thread-safe and runs once.
  static const auto function =
      reinterpret_cast<UrlStrerror>(::dlsym(RTLD_DEFAULT, "curl_url_strerror"));
  return function;
}

}  // namespace

unsigned int running_curl_version() {
  // Asked once: curl_version_info() writes out its whole report on every call.
  static const unsigned int version = curl_version_info(CURLVERSION_NOW)->version_num;
  return version;
}

CURLcode allow_web_protocols_only(CURL* curl, unsigned int version) {
  if (version >= kProtocolsStrVersion)
    return curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // curl_easy_setopt() is variadic and reads a long here, so the mask needs the cast.
  return curl_easy_setopt(curl, CURLOPT_PROTOCOLS,
                          static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

const char* url_error_text(CURLUcode code, unsigned int version) {
  if (version >= kUrlStrerrorVersion) {
    // A null lookup falls through to the table, even for a new enough version.
    if (const UrlStrerror function = looked_up_url_strerror()) return function(code);
  }
  // Codes 0 to 17 index the table; 18 is already out of range, and a negative code would become a
  // huge index and fail the same check.
  const auto index = static_cast<std::size_t>(code);
  return index < kUrlErrorTexts.size() ? kUrlErrorTexts[index] : "CURLUcode unknown";
}

bool is_size_limit(CURLcode code, unsigned int version) {
  return code == (version >= kTooLargeVersion ? kCurlTooLarge : CURLE_OUT_OF_MEMORY);
}

}  // namespace veltra
