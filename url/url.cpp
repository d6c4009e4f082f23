/*
 * Splits an address into its parts, writes parts back out and resolves references against a base.
 * parse cuts the fragment, scheme, query, authority and path in that order, each step shrinking
 * the text the next one sees, so the steps cannot be swapped freely. The path is kept both decoded
 * and as written, and written_path prefers the written form while the two agree. resolve works on
 * escaped paths, stores both forms of the result in a new parsed_url and passes that to write.
 */
#include "url/url.hpp"

#include <algorithm>
#include <cstring>

#include "base/hex.hpp"
#include "url/ip.hpp"

namespace weburl {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
// strchr also finds the terminating NUL, so without the zero check a NUL byte would count as a
// member of every set.
bool in_set(unsigned char c, const char* set) { return c != 0 && std::strchr(set, c) != nullptr; }

// Raw bytes a host may hold; ":" and brackets are here because the host text carries the port
// and the IPv6 brackets.
bool host_byte(unsigned char c) {
  return c >= 0x80 || is_alnum(c) || in_set(c, "-._~!$&'()*+,;=:[]<>\"");
}

bool userinfo_byte(unsigned char c) { return is_alnum(c) || in_set(c, "-._:~!$&'()*+,;=%@"); }

bool path_kept(unsigned char c) { return is_alnum(c) || in_set(c, "$&+,-./:;=@_~"); }

// Selects which escapes unescape accepts: plain takes any well-formed one, while host and zone
// apply the limits in escape_allowed.
enum class part { plain, host, zone };

bool escape_allowed(std::string_view esc, unsigned char value, part p) {
  bool literal_percent = esc == "%25";
  // Hosts may escape only non-ASCII bytes: an escaped ASCII letter would let two spellings name
  // the same host.
  if (p == part::host) return value >= 0x80 || literal_percent;
  // A zone may escape "%", a space and any ASCII byte a host can hold raw, so "%20" and "%5B" pass
  // while "%2F" and "%C3" are refused.
  if (p == part::zone) return literal_percent || value == ' ' || (value < 0x80 && host_byte(value));
  return true;
}

std::optional<std::string> unescape(std::string_view s, part p) {
  // Plain text goes through percent_decode with its default, so a "+" stays a "+" here.
  if (p == part::plain) return percent_decode(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c != '%') {
      // Raw non-ASCII bytes pass unchanged; other raw bytes must be ones host_byte allows, so a
      // space or "/" fails the whole text.
      if (p != part::plain && c < 0x80 && !host_byte(c)) return std::nullopt;
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (i + 2 >= s.size() || text::hex_digit(s[i + 1]) < 0 || text::hex_digit(s[i + 2]) < 0) return std::nullopt;
    auto value = static_cast<unsigned char>(text::hex_digit(s[i + 1]) * 16 + text::hex_digit(s[i + 2]));
    if (!escape_allowed(s.substr(i, 3), value, p)) return std::nullopt;
    out.push_back(static_cast<char>(value));
    i += 2;
  }
  return out;
}

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // The cast matters where char is signed: a UTF-8 byte would be negative there and pass for a
    // control byte.
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7F;
  });
}

// Takes "scheme:" off the front when there is one. A leading ":" is left in place, where the
// scheme-less colon rule refuses it.
void take_scheme(std::string_view& rest, std::string& scheme) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    if (is_alpha(c)) continue;
    if ((is_digit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c != ':' || i == 0) return;
    scheme.assign(rest.substr(0, i));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](char ch) { return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
    rest.remove_prefix(i + 1);
    return;
  }
}

bool valid_optional_port(std::string_view s) {
  // An absent port and a bare ":" are both valid; the digits are not limited in number or value.
  if (s.empty()) return true;
  return s[0] == ':' && std::all_of(s.begin() + 1, s.end(), [](char c) { return is_digit(c); });
}

std::optional<std::string> bracketed_host(std::string_view host) {
  auto close = host.rfind(']');
  if (close == std::string_view::npos || !valid_optional_port(host.substr(close + 1))) return std::nullopt;
  // The zone starts at the first "%25", and that escape stays in the zone part so that it decodes
  // to the "%" parse_ip expects. "[fe80::1%25eth0]:80" is checked as "fe80::1%eth0" and returned
  // as "[fe80::1%eth0]:80".
  auto inside = host.substr(1, close - 1);
  auto zone = inside.find("%25");
  auto address = unescape(inside.substr(0, zone), part::host);
  if (!address) return std::nullopt;
  if (zone != std::string_view::npos) {
    auto zone_text = unescape(inside.substr(zone), part::zone);
    if (!zone_text) return std::nullopt;
    *address += *zone_text;
  }
  auto ip = parse_ip(*address);
  if (!ip || ip->v4) return std::nullopt;
  return "[" + *address + "]" + std::string(host.substr(close + 1));
}

std::optional<std::string> parse_host(std::string_view host, std::string_view scheme) {
  // A "[" is accepted only as the first character. An empty host gets through this function, so a
  // caller that needs a host name must check for one.
  if (host.find('[', 1) != std::string_view::npos) return std::nullopt;
  if (host.starts_with('[')) return bracketed_host(host);
  auto colon = host.rfind(':');
  if (scheme == "http" || scheme == "https") {
    // Web addresses get one port separator at most: "fd12::5:8000" is refused rather than
    // silently split into a host and a port.
    colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (colon != std::string_view::npos && !valid_optional_port(host.substr(colon))) return std::nullopt;
  return unescape(host, part::host);
}

void split_host_port(parsed_url& u) {
  std::string_view name = u.host;
  auto colon = name.rfind(':');
  // In "[fe80::1]" the last colon is followed by "1]", which is not all digits, so no port is cut
  // off; in "[::1]:80" the port goes first, which leaves the closing bracket at the end for the
  // next step to strip.
  if (colon != std::string_view::npos && valid_optional_port(name.substr(colon))) {
    u.port = std::string(name.substr(colon + 1));
    name = name.substr(0, colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  u.hostname = std::string(name);
}

bool take_userinfo(std::string_view info, parsed_url& u) {
  if (!std::all_of(info.begin(), info.end(), [](char c) { return userinfo_byte(static_cast<unsigned char>(c)); })) {
    return false;
  }
  // The first colon separates the two, so "a:b:c" gives the user "a" and the password "b:c".
  // Splitting comes before decoding, so an escaped "%3A" in the user name does not act as the
  // separator.
  auto colon = info.find(':');
  auto user = unescape(info.substr(0, colon), part::plain);
  if (!user) return false;
  if (colon != std::string_view::npos) {
    auto password = unescape(info.substr(colon + 1), part::plain);
    if (!password) return false;
    u.password = std::move(*password);
    u.has_password = true;
  }
  u.has_userinfo = true;
  u.userinfo = std::string(info);
  u.username = std::move(*user);
  return true;
}

bool take_authority(std::string_view authority, parsed_url& u) {
  u.has_authority = true;
  // Cutting at the last "@" makes "a@b@h" the host "h" with the user info "a@b".
  auto at = authority.rfind('@');
  auto host = parse_host(at == std::string_view::npos ? authority : authority.substr(at + 1), u.scheme);
  if (!host) return false;
  u.host = std::move(*host);
  split_host_port(u);
  return at == std::string_view::npos || take_userinfo(authority.substr(0, at), u);
}

bool take_fragment(std::string_view& text, parsed_url& u) {
  auto hash = text.find('#');
  if (hash == std::string_view::npos) return true;
  auto fragment = unescape(text.substr(hash + 1), part::plain);
  if (!fragment) return false;
  u.has_fragment = true;
  u.fragment = std::move(*fragment);
  text = text.substr(0, hash);
  return true;
}

void take_query(std::string_view& rest, parsed_url& u) {
  auto q = rest.find('?');
  if (q == std::string_view::npos) return;
  u.has_query = true;
  u.query = std::string(rest.substr(q + 1));
  rest = rest.substr(0, q);
}

bool valid_encoded_path(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    // These extra bytes may stay as written although escape_path would encode them, so a path such
    // as "/a(1)" keeps its spelling.
    return path_kept(c) || in_set(c, "%!'()*[]");
  });
}

void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(upper_hex[c >> 4]);
  out.push_back(upper_hex[c & 0xF]);
}

}  // namespace

std::optional<parsed_url> parse(std::string_view text) {
  parsed_url u;
  // The order within the condition counts: take_fragment has already shortened text when the
  // control byte check looks at it.
  if (!take_fragment(text, u) || has_control_byte(text)) return std::nullopt;
  std::string_view rest = text;
  take_scheme(rest, u.scheme);
  take_query(rest, u);
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    // Without a scheme, "a:b" would read as one; refusing it keeps "10.0.0.5:8000" from
    // becoming a relative path.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return std::nullopt;
  }
  if (rest.starts_with("//")) {
    auto authority = rest.substr(2);
    auto slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    if (!take_authority(authority.substr(0, slash), u)) return std::nullopt;
  }
  auto path = unescape(rest, part::plain);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return u;
}

std::string escape_path(std::string_view decoded) {
  std::string out;
  out.reserve(decoded.size());
  for (char ch : decoded) {
    auto c = static_cast<unsigned char>(ch);
    if (path_kept(c)) {
      out.push_back(ch);
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string written_path(std::string_view decoded, std::string_view original) {
  if (!original.empty() && valid_encoded_path(original)) {
    // "/a%2Fb" decodes to "/a/b" and keeps its escape as long as decoded still says "/a/b". If the
    // decoded path has been changed since parsing, the comparison fails and the new value is
    // escaped from scratch.
    auto again = unescape(original, part::plain);
    if (again && *again == decoded) return std::string(original);
  }
  auto out = escape_path(decoded);
  return out.empty() ? "/" : out;
}

std::string written_path(const parsed_url& url) { return written_path(url.path, url.raw_path); }

std::string escape_host(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  // Inside an IPv6 literal a bracket other than its own two (a zone that held "%5B", say) is
  // escaped: written as it is, it would end the literal early when the address is read back.
  std::size_t open = host.starts_with('[') ? 0 : std::string_view::npos;
  // Everything between the opening bracket and the last "]" counts as inside the literal. The
  // zone's "%" is escaped again, so "[fe80::1%eth0]:80" becomes "[fe80::1%25eth0]:80".
  std::size_t close = open == 0 ? host.rfind(']') : std::string_view::npos;
  for (std::size_t i = 0; i < host.size(); ++i) {
    auto c = static_cast<unsigned char>(host[i]);
    bool stray_bracket = (c == '[' || c == ']') && open == 0 && i > open && i < close;
    if (c == '%' || stray_bracket || !host_byte(c)) {
      append_escape(out, c);
    } else {
      out.push_back(host[i]);
    }
  }
  return out;
}

namespace {

// The path as it goes into an address, empty when there is none.
std::string escaped_path(const parsed_url& u) { return u.path.empty() ? std::string() : written_path(u); }

// RFC 3986 section 5.2.4, on an escaped path.
std::string remove_dot_segments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      // Two of the three characters go, leaving the second slash to start the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment of the output together with its slash. "/a/b/../c" builds "/a/b",
      // shrinks it to "/a" and ends as "/a/c"; at the root there is nothing to drop, so "/../c"
      // gives "/c".
      auto last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // The search starts at 1 because a leading slash belongs to the segment being moved.
      auto next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

// Section 5.2.3: the reference's relative path put in place of the base's last segment.
std::string merge_paths(const std::string& base, const std::string& ref) {
  // A reference such as "?q" or "" has no path and keeps the whole of the base's, last segment
  // included. Otherwise "/a/b" with "c" gives "/a/c".
  if (ref.empty()) return base;
  if (ref.front() == '/') return ref;
  auto slash = base.rfind('/');
  return (slash == std::string::npos ? std::string("/") : base.substr(0, slash + 1)) + ref;
}

// write puts the path directly after the host, so a path without a slash would run into the host
// name. An empty one can stay, since written_path supplies the "/".
std::string with_leading_slash(std::string p) { return p.empty() || p.front() == '/' ? p : "/" + p; }

}  // namespace

std::string write(const parsed_url& u) {
  std::string out = u.scheme + "://";
  // The user info is stored as written and goes out unchanged, whereas the host is stored decoded
  // and has to be escaped again.
  if (u.has_userinfo) out += u.userinfo + "@";
  out += escape_host(u.host);
  out += written_path(u);
  if (!u.query.empty()) out += "?" + u.query;
  return out;
}

std::string resolve(const parsed_url& base, const parsed_url& ref) {
  if (!ref.scheme.empty() && !ref.has_authority) {
    // "scheme:opaque" or "scheme:/path" names no host of ours to inherit.
    return ref.scheme + ":" + (ref.opaque.empty() ? escaped_path(ref) : ref.opaque);
  }
  parsed_url out = ref.has_authority ? ref : base;
  out.scheme = ref.scheme.empty() ? base.scheme : ref.scheme;
  std::string path;
  if (ref.has_authority) {
    path = remove_dot_segments(escaped_path(ref));
  } else {
    path = with_leading_slash(remove_dot_segments(merge_paths(written_path(base), escaped_path(ref))));
    // The base's query survives only when the reference has neither path nor query. A lone "?"
    // sets has_query, so it clears the base's query.
    if (ref.path.empty() && !ref.has_query) {
      out.query = base.query;
    } else {
      out.query = ref.query;
    }
  }
  // Both forms are replaced together: written_path compares them, and a path left over from the
  // copy would make it discard the escapes in the resolved one.
  out.raw_path = path;
  auto decoded = unescape(path, part::plain);
  out.path = decoded ? *decoded : path;
  return write(out);
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // "+" is not in the kept set because it stands for a space here: "a b+c" becomes "a+b%2Bc",
    // which percent_decode reverses when plus_is_space is set.
    if (is_alnum(c) || in_set(c, "-_.~")) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (s[i] != '%') {
      out.push_back(s[i]);
    } else {
      if (i + 2 >= s.size() || text::hex_digit(s[i + 1]) < 0 || text::hex_digit(s[i + 2]) < 0) return std::nullopt;
      // Decoding is a single pass, so "%2541" gives "%41" and not "A". Any byte value can result,
      // including NUL from "%00".
      out.push_back(static_cast<char>(text::hex_digit(s[i + 1]) * 16 + text::hex_digit(s[i + 2])));
      i += 2;
    }
  }
  return out;
}

}  // namespace weburl
