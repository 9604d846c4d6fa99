#include "http/url.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace veltra {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

void append_escaped(std::string& out, char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto byte = static_cast<unsigned char>(c);
  out += '%';
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0f];
}

/// `text` (a path or a query) with every byte that may not stand there
/// written as %XX. Escapes already there are kept as written.
std::string encode_target_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool reserved = std::string_view(":/?#[]@!$&'()*+,;=").find(c) != std::string_view::npos;
    // An escape needs two hex digits after the "%": "%41" stays, while "%4" at the end and "%zz"
    // become "%254" and "%25zz".
    const bool escape =
        c == '%' && i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
    if (is_unreserved(c) || reserved || escape) {
      out += c;
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

/// The scheme that `text` starts with, if it starts with one and ":".
std::optional<std::string> scheme_of(std::string_view text) {
  // The first of these delimiters decides: in "a/b:c" the slash comes first, so the colon belongs
  // to the path. Empty text stops at the npos test, before text[0] is read.
  const std::size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || !is_alpha(text[0])) {
    return std::nullopt;
  }
  std::string scheme;
  for (const char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  }
  return scheme;
}

/// `path` appended to the folder of the base path (RFC 3986, section 5.2.3).
std::string merge_paths(const UrlParts& base, std::string_view path) {
  const std::size_t slash = base.path.rfind('/');
  const std::size_t folder = slash == std::string::npos ? 0 : slash + 1;
  // Base "/a/b" with "c" gives "/a/c". A base with an authority but no path has no slash to give,
  // and without one the host and "c" would run together.
  std::string merged = base.authority && base.path.empty() ? "/" : base.path.substr(0, folder);
  merged += path;
  return merged;
}

// The host and port of an authority: what follows any user information.
std::string_view host_and_port(std::string_view authority) {
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

}  // namespace

UrlParts split_url(std::string_view text) {
  UrlParts parts;
  // The fragment goes first, since a "?" inside it starts no query.
  text = text.substr(0, text.find('#'));
  parts.scheme = scheme_of(text);
  if (parts.scheme) text.remove_prefix(parts.scheme->size() + 1);
  if (text.starts_with("//")) {
    // The search starts behind the two slashes. "//h?q" ends the authority at the "?"; with
    // neither path nor query it runs to the end of the text.
    const std::size_t end = std::min(text.find_first_of("/?", 2), text.size());
    parts.authority = std::string(text.substr(2, end - 2));
    text.remove_prefix(end);
  }
  const std::size_t question = text.find('?');
  parts.path = std::string(text.substr(0, question));
  if (question != std::string_view::npos) parts.query = std::string(text.substr(question + 1));
  return parts;
}

// Moves segments one by one from `in` to `out`: for "/a/b/../c" it copies "/a" and "/b", takes
// "/b" back at "/../" and adds "/c", giving "/a/c". A ".." with nothing left to take back leaves
// `out` empty.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  const auto drop_last_segment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../") || in.starts_with("./")) {
      in.remove_prefix(in.find('/') + 1);
    } else if (in.starts_with("/./") || in == "/.") {
      in = in.size() == 2 ? "/" : in.substr(2);
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? "/" : in.substr(3);
      drop_last_segment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Looking from index 1 keeps a leading slash with its segment and takes at least one
      // character, so the loop ends.
      const std::size_t end = std::min(in.find('/', 1), in.size());
      out += in.substr(0, end);
      in.remove_prefix(end);
    }
  }
  return out;
}

UrlParts resolve_reference(const UrlParts& base, UrlParts reference) {
  if (!reference.scheme) {
    reference.scheme = base.scheme;
    if (!reference.authority) {
      reference.authority = base.authority;
      if (reference.path.empty()) {
        reference.path = base.path;
        // A query that is present but empty counts as given: "?" drops the base's query, while ""
        // and "#frag" inherit it.
        if (!reference.query) reference.query = base.query;
        return reference;
      }
      if (!reference.path.starts_with('/')) reference.path = merge_paths(base, reference.path);
    }
  }
  reference.path = remove_dot_segments(reference.path);
  return reference;
}

std::string url_text(const UrlParts& parts) {
  std::string text;
  if (parts.scheme) text.append(*parts.scheme).append(":");
  if (parts.authority) text.append("//").append(*parts.authority);
  text += parts.authority && parts.path.empty() ? "/" : encode_target_part(parts.path);
  if (parts.query && !parts.query->empty())
    text.append("?").append(encode_target_part(*parts.query));
  return text;
}

bool lacks_host(const UrlParts& parts) {
  if (parts.scheme != "http" && parts.scheme != "https") return false;
  if (!parts.authority) return true;
  const std::string_view host = host_and_port(*parts.authority);
  return host.empty() || host.starts_with(':') || host.starts_with("[]");
}

bool names_port_zero(const UrlParts& parts) {
  if (!parts.authority) return false;
  // User information is cut off first, so the colon in "u:0@h" is not taken for the start of a
  // port.
  const std::string_view host = host_and_port(*parts.authority);
  // An IPv6 address has colons of its own, inside its brackets.
  const std::size_t colon = host.rfind(':');
  // In "[::1]" a bracket follows the last colon, so there is no port; "[::1]:00" leaves "00".
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) {
    return false;
  }
  const std::string_view port = host.substr(colon + 1);
  return !port.empty() && port.find_first_not_of('0') == std::string_view::npos;
}

Url::Url(std::string_view text) : Url(split_url(text)) {}

Url::Url(UrlParts parts) : parts_(std::move(parts)) {
  if (parts_.authority) parts_.authority = std::string(host_and_port(*parts_.authority));
  parts_.path = remove_dot_segments(parts_.path);
  text_ = url_text(parts_);
}

Url Url::resolve(std::string_view reference) const {
  return Url(resolve_reference(parts_, split_url(reference)));
}

bool Url::has_web_scheme() const {
  return parts_.scheme == "http" || parts_.scheme == "https";
}

std::string encode_query_component(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      // Unlike in encode_target_part(), reserved characters and "%" are escaped too: "a&b%20"
      // becomes "a%26b%2520".
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace veltra
