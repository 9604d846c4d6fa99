/*
 * Pins down, row by row from tables, how URL text is taken apart, resolved and written out for
 * sending. The main path runs from split_url() to UrlParts, through resolve_reference() when there
 * is a base, and back to text with url_text(). lacks_host() and names_port_zero() judge the split
 * parts, while remove_dot_segments() and encode_query_component() are tested on plain strings.
 */
#include "http/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace veltra {
namespace {

// Runs both texts through the whole chain, so its callers compare the final text and depend on
// splitting and joining too.
std::string resolved(std::string_view base, std::string_view reference) {
  return url_text(resolve_reference(split_url(base), split_url(reference)));
}

TEST(Url, SplitsIntoTheSentPartsAndDropsTheFragment) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
  };
  const Case cases[] = {
      {"HTTP://h:1/p?q#f", "http", "h:1", "/p", "q"},
      {"https://u@h", "https", "u@h", "", std::nullopt},
      {"http://h?", "http", "h", "", ""},
      {"//h/p", std::nullopt, "h", "/p", std::nullopt},
      {"g;x?y#s", std::nullopt, std::nullopt, "g;x", "y"},
      {"#frag", std::nullopt, std::nullopt, "", std::nullopt},
      {"", std::nullopt, std::nullopt, "", std::nullopt},
      // A scheme starts with a letter, so an address with a port is none.
      {"127.0.0.1:80/x", std::nullopt, std::nullopt, "127.0.0.1:80/x", std::nullopt},
      {"a/b:c", std::nullopt, std::nullopt, "a/b:c", std::nullopt},
      {"http:/x", "http", std::nullopt, "/x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const UrlParts parts = split_url(c.text);
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.authority, c.authority);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
  }
}

TEST(Url, EveryReferenceResolvesAgainstTheBase) {
  // The reference forms of RFC 3986 against one base. The fragment is never sent.
  const std::string base = "http://a/b/c/d;p?q";
  // A relative path replaces what follows the base's last slash. For "../g", "/b/c/d;p" loses
  // "d;p" and becomes "/b/c/../g", and the dots then remove "c": "/b/g". Surplus ".." segments
  // stop at the root, so "../../../g" gives "/g".
  const std::pair<std::string, std::string> cases[] = {
      {"#frag", base},
      {"", base},
      {"?y", "http://a/b/c/d;p?y"},
      {"?y#s", "http://a/b/c/d;p?y"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//a/g", "http://a/g"},
      {"//other:8/g", "http://other:8/g"},
      {"g?y#s", "http://a/b/c/g?y"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"..g", "http://a/b/c/..g"},
      {"g..", "http://a/b/c/g.."},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"/x#frag", "http://a/x"},
      {"http://a/x/../y#frag", "http://a/y"},
      {"HTTPS://b/./x", "https://b/x"},
      {"g?", "http://a/b/c/g"},  // an empty query goes with its "?"
      {"/a b/中", "http://a/a%20b/%E4%B8%AD"},
  };
  for (const auto& [reference, expected] : cases) {
    SCOPED_TRACE("reference: " + reference);
    EXPECT_EQ(resolved(base, reference), expected);
  }
  // A base with a host and an empty path merges as if its path were "/".
  EXPECT_EQ(resolved("http://a", "g"), "http://a/g");
  EXPECT_EQ(resolved("http://a?q", "#f"), "http://a/?q");
}

TEST(Url, RemovesDotSegments) {
  // A trailing dot segment leaves its slash: "/a/./b/." gives "/a/b/". An empty segment is kept,
  // so the leading "//" stays, and a relative path gains no slash when its leading dots go.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/", "/"},
      {"//maker/./veltra/x", "//maker/veltra/x"},
      {"/a/b/../../../c", "/c"},
      {"/a/./b/.", "/a/b/"},
      {"/a/..", "/"},
      {"../a", "a"},
      {"./a", "a"},
      {".", ""},
      {"..", ""},
      {"/a/b..c/.d", "/a/b..c/.d"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(remove_dot_segments(path), expected) << path;
  }
}

TEST(Url, TheTargetCarriesOnlyCharactersThatMayStandThere) {
  // In "/%41%e4%zz%4?%%2f%", "%41" and "%e4" keep their case, and "%4" becomes "%254" because the
  // "?" ends the path before a second digit. In the query the first "%" is followed by another, so
  // it is escaped while "%2f" stays.
  const std::pair<std::string, std::string> cases[] = {
      {"/p\"q<r>s\\t`u{v}w|x^y?p\"q<r>s\\t`u{v}w|x^y",
       "/p%22q%3Cr%3Es%5Ct%60u%7Bv%7Dw%7Cx%5Ey?p%22q%3Cr%3Es%5Ct%60u%7Bv%7Dw%7Cx%5Ey"},
      {"/a b?c d+e", "/a%20b?c%20d+e"},
      {"/a\x01\tz?\x7f\n", "/a%01%09z?%7F%0A"},
      {"/中?n=中\xff", "/%E4%B8%AD?n=%E4%B8%AD%FF"},
      // An escape stays as written; a "%" that starts none is escaped itself.
      {"/%41%e4%zz%4?%%2f%", "/%41%e4%25zz%254?%25%2f%25"},
      // Unreserved and reserved characters stand as they are.
      {"/AZaz09-._~!$&'()*+,;=:@[]/x?a=/?:@!$&'()*+,;=[]",
       "/AZaz09-._~!$&'()*+,;=:@[]/x?a=/?:@!$&'()*+,;=[]"},
      {"/x?q#frag<>", "/x?q"},
      // The empty path of a URL with a host is sent as "/", an empty query not at all.
      {"", "/"},
      {"?", "/"},
  };
  for (const auto& [raw, sent] : cases) {
    SCOPED_TRACE(raw);
    // Each row is the tail after the port, so it must be empty or begin with a delimiter such as
    // "/" or "?"; a leading digit would change the port.
    EXPECT_EQ(url_text(split_url("http://127.0.0.1:8" + raw)), "http://127.0.0.1:8" + sent);
  }
}

TEST(Url, AWebUrlWithoutAHostIsNoUrlToSend) {
  const std::pair<const char*, bool> cases[] = {
      {"http:///127.0.0.1/x", true},
      {"https:///127.0.0.1/x", true},
      {"http:/127.0.0.1/x", true},
      {"http:127.0.0.1/x", true},
      {"http://", true},
      {"http://:80/x", true},
      {"https://@:443/x", true},
      {"http://@:80/landed", true},
      {"http://[]:80/x", true},
      {"http://127.0.0.1/x", false},
      {"https://u:p@127.0.0.1:443/x", false},
      {"http://[::1]:80/x", false},
      // Other schemes, and references before they are resolved, are not judged here.
      {"ftp:///x", false},
      {"file:/x", false},
      {"///127.0.0.1/x", false},
  };
  for (const auto& [text, lacks] : cases) {
    EXPECT_EQ(lacks_host(split_url(text)), lacks) << text;
  }
  // Resolved against a web URL, a reference with an empty authority names no host.
  const UrlParts base = split_url("http://127.0.0.1:8/x");
  EXPECT_TRUE(lacks_host(resolve_reference(base, split_url("///127.0.0.1/landed"))));
  EXPECT_FALSE(lacks_host(resolve_reference(base, split_url("//127.0.0.1/landed"))));
}

TEST(Url, TellsAPortOfZero) {
  // The port counts by value: "000" is zero, "08000" and an empty port are not. A ":0" in the
  // path, the user information or an IPv6 literal is no port.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:0/x", true},
      {"http://127.0.0.1:000", true},
      {"https://u:p@127.0.0.1:0/x", true},
      {"http://[::1]:0/x", true},
      {"ftp://127.0.0.1:0/x", true},
      {"http://127.0.0.1:8000/x", false},
      {"http://127.0.0.1:08000/x", false},
      {"http://127.0.0.1:/x", false},
      {"http://127.0.0.1/x:0", false},
      {"http://u:0@127.0.0.1/x", false},
      {"http://[::1]/x", false},
      {"http://[::0]/x", false},
      {"/x", false},
  };
  for (const auto& [text, zero] : cases) {
    EXPECT_EQ(names_port_zero(split_url(text)), zero) << text;
  }
}

TEST(EncodeQueryComponent, KeepsUnreservedAndEncodesEveryOtherByte) {
  // Stricter than the escaping of a target: "+", "&", "=" and "/" are encoded, so a value cannot
  // be read as a separator. The explicit length 4 keeps the leading NUL, where a plain literal
  // would give an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c&d=e/f?g#h%", "a%20b%2Bc%26d%3De%2Ff%3Fg%23h%25"},
      {"中", "%E4%B8%AD"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      {"0A1B2C3D-4E5F", "0A1B2C3D-4E5F"},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(encode_query_component(raw), encoded) << raw;
  }
}

}  // namespace
}  // namespace veltra
