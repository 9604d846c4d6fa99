// The libcurl calls whose newer form the system libcurl of macOS 12 (7.77.0)
// lacks. Each picks, at run time from curl_version_info(), the newer call
// where the running libcurl has it and otherwise an older equivalent that
// behaves the same, so one binary loads and works with every libcurl from
// 7.77.0 on. A function added after 7.77.0 is looked up by name when first
// needed, never imported: an import missing from the system's libcurl would
// stop the program from loading at all.
//
// docs/libcurl.md lists every libcurl item the agent uses with the version
// that added it. Safe from any thread once curl_global_init() has run.
#pragma once

#include <curl/curl.h>

namespace veltra {

/// The version number of the running libcurl, as 0xXXYYZZ.
unsigned int running_curl_version();

/// Lets `curl` speak http and https only: CURLOPT_PROTOCOLS_STR from
/// 7.85.0 on, CURLOPT_PROTOCOLS before (which later versions still obey but
/// mark as deprecated). Returns what curl_easy_setopt() returned.
CURLcode allow_web_protocols_only(CURL* curl, unsigned int version = running_curl_version());

/// The text curl_url_strerror() gives for `code`: curl's own from 7.80.0 on,
/// before that the same texts from a table of the codes those versions can
/// return ("CURLUcode unknown" for any other). Never null.
const char* url_error_text(CURLUcode code, unsigned int version = running_curl_version());

/// Whether `code` is how the running libcurl stops a transfer at one of its
/// own size limits (a reply line over 100 KiB, a request head over 1 MiB):
/// CURLE_TOO_LARGE from 8.6.0 on, CURLE_OUT_OF_MEMORY before, which those
/// versions also give when memory ran out.
bool is_size_limit(CURLcode code, unsigned int version = running_curl_version());

}  // namespace veltra
