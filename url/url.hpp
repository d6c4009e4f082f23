// Generic URL parsing and the encodings used when addresses and query strings are written out.
// Hand-written because the same text must be accepted or refused exactly as the platform does:
// the port is never range-checked, the user info runs to the last "@", and a bracketed host must
// be an IPv6 literal, optionally with a "%25"-escaped zone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace weburl {

struct parsed_url {
  std::string scheme;  // lower-cased; empty when the text has none
  std::string opaque;  // the rest after "scheme:" when it does not start with "/"

  bool has_authority = false;
  bool has_userinfo = false;  // also for an empty user info ("http://@h")
  std::string userinfo;       // as written
  std::string username;       // decoded
  std::string password;       // decoded
  bool has_password = false;

  std::string host;      // unescaped, brackets and port kept: "[fe80::1%eth0]:80"
  std::string hostname;  // without port and brackets: "fe80::1%eth0"
  std::string port;      // digits as written, possibly empty

  std::string path;      // decoded
  std::string raw_path;  // as written

  bool has_query = false;  // also for a lone trailing "?"
  std::string query;       // raw

  bool has_fragment = false;
  std::string fragment;  // decoded
};

// Nullopt when the text is unparsable: a control byte outside the fragment, a malformed "%"
// escape, a scheme-less first segment holding ":", bad user info or host bytes, an invalid
// bracketed host, or a port that is not all digits.
std::optional<parsed_url> parse(std::string_view text);

// Percent-encodes every byte outside A-Z a-z 0-9 and "$&+,-./:;=@_~", with upper-case hex.
std::string escape_path(std::string_view decoded);

// The path as it goes into a request line: `original` (the encoding it was parsed from) when it
// decodes exactly to `decoded` and holds only bytes that need no escaping there, otherwise
// escape_path(decoded); an empty result is "/".
std::string written_path(std::string_view decoded, std::string_view original);
std::string written_path(const parsed_url& url);

// A host (with brackets and port) as it goes back into a URL: "%" and bytes not allowed in a host
// are percent-encoded, so that parse() reads the same host again.
std::string escape_host(std::string_view host);

// `u` written out as an absolute address, without its fragment: scheme, user info, host, the path
// as written_path gives it, and the query when it is not empty.
std::string write(const parsed_url& u);

// The address the reference `ref` (absolute, or relative to `base` in any of the usual forms:
// "//host/p", "/p", "p", "../p", "?q", "") points to, as RFC 3986 resolves it, with dot segments
// removed; written as write() does.
std::string resolve(const parsed_url& base, const parsed_url& ref);

// Query-string form encoding: A-Z a-z 0-9 and "-_.~" kept, space as "+", the rest "%XX".
std::string form_encode(std::string_view text);

// Strict percent-decoding ("+" read as a space when `plus_is_space`, as in a query string's
// form encoding); nullopt on a "%" not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space = false);

}  // namespace weburl
