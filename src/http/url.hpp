// URLs as the HTTP client reads, resolves and sends them: a Url, made once
// from text, and the pure functions over text that make it, without curl
// and without I/O: safe from any thread.
//
// A URL is split into the parts a request uses (RFC 3986, appendix B); its
// fragment is dropped there, since it is never sent. A reference (a
// Location) is resolved against the URL of its reply by RFC 3986 section
// 5.2, dot segments removed: "#frag" and an empty reference give that URL
// again. In the path and the query every byte that is neither an unreserved
// nor a reserved character of RFC 3986, nor a "%" that starts an escape, is
// written as %XX with upper-case hex digits (controls, space, " < > \ ^ ` {
// | } and non-ASCII bytes); everything else stays as written, so a URL that
// needs no encoding is sent unchanged. An empty query ("?" alone) is left
// out. An "http" or "https" URL without a host ("http:///127.0.0.1/x",
// "http:/x", "http://:80/") is no URL to send: curl would read it with the
// first path segment as its host, which is not the URL shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltra {

/// The parts of a URL or relative reference that a request uses.
struct UrlParts {
  std::optional<std::string> scheme;  // in lower case
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
};

/// `text` split into its parts, the fragment dropped. Never fails: a text
/// that is no URL gives parts that curl will refuse.
UrlParts split_url(std::string_view text);

/// `path` without its "." and ".." segments (RFC 3986, section 5.2.4).
std::string remove_dot_segments(std::string_view path);

/// `reference` resolved against `base` (RFC 3986, section 5.2.2).
UrlParts resolve_reference(const UrlParts& base, UrlParts reference);

/// The URL text of `parts` as it is sent: path and query percent-encoded, the
/// empty path of a URL with a host written "/", an empty query left out.
std::string url_text(const UrlParts& parts);

/// Whether `parts` is an "http" or "https" URL that names no host: no
/// authority, or one that is empty once its user information and port are
/// set aside.
bool lacks_host(const UrlParts& parts);

/// Whether the authority of `parts` names port 0 ("host:0", "[::1]:00"),
/// where no server can listen.
bool names_port_zero(const UrlParts& parts);

/// A URL as a request uses it: its parts, and the text that is sent, shown
/// in error texts and handed to curl. Made once from text; a Location gives
/// the next one by resolve(). User information ("user:password@") is
/// dropped from its authority: the agent sends no credentials, and curl
/// would send those as a login, nor shows them in a log line.
class Url {
 public:
  /// `text` split into its parts, its fragment and user information dropped
  /// and the dot segments of its path removed. Never fails: a text that is no URL gives parts
  /// that curl will refuse.
  explicit Url(std::string_view text);

  /// `reference` (a Location) resolved against this URL.
  Url resolve(std::string_view reference) const;

  const UrlParts& parts() const { return parts_; }
  /// The URL as it is sent (url_text() of its parts).
  const std::string& text() const { return text_; }
  /// Whether its scheme is "http" or "https".
  bool has_web_scheme() const;

 private:
  explicit Url(UrlParts parts);

  UrlParts parts_;
  std::string text_;
};

/// `value` with every byte outside A-Z a-z 0-9 - . _ ~ written as %XX
/// (upper-case hex digits), for use as one query component.
std::string encode_query_component(std::string_view value);

}  // namespace veltra
