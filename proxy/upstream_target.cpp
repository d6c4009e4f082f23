#include "proxy/upstream_target.hpp"

#include "url/ip.hpp"
#include "url/url.hpp"

namespace relay {

namespace {

constexpr int conflictStatus = 409;

// A base that already names the endpoint is kept, one ending in the version segment gets only the
// rest, anything else gets the whole endpoint; comparisons are byte for byte.
std::string joinPath(std::string_view parsed, std::string_view upstreamPath) {
  std::string_view base = parsed;
  while (base.ends_with('/')) base.remove_suffix(1);
  // Appended, not "/" + ...: GCC 12 at -O2 warns falsely (-Wrestrict) on that form.
  std::string endpoint(1, '/');
  endpoint += upstreamPath;
  if (base.ends_with(endpoint)) return std::string(base);
  if (upstreamPath.starts_with("v1/") && base.ends_with("/v1")) {
    return std::string(base) + "/" + std::string(upstreamPath.substr(3));
  }
  return std::string(base) + endpoint;
}

}  // namespace

bool isLANModelAddress(const weburl::parsed_url& u) {
  if (u.scheme != "http" && u.scheme != "https") return false;
  if (u.has_userinfo) return false;
  auto ip = weburl::parse_ip(u.hostname);
  return ip && weburl::is_private(*ip);
}

std::variant<target, refusal> resolveTarget(std::string_view apiURL, std::string_view upstreamPath) {
  auto u = weburl::parse(apiURL);
  if (!u) return refusal{conflictStatus, invalidInterfaceMessage};
  if (!isLANModelAddress(*u)) return refusal{conflictStatus, noLANAddressMessage};
  target t{u->scheme, u->host, u->hostname, u->port, joinPath(u->path, upstreamPath), {}};
  // The address's own encoding survives only while the path is still the one it encodes.
  t.requestPath = weburl::written_path(t.path, u->raw_path);
  return t;
}

target voiceListTarget(const target& speech) {
  target t = speech;
  constexpr std::string_view speechSuffix = "/speech";
  std::string_view path = speech.path;
  if (path.ends_with(speechSuffix)) path.remove_suffix(speechSuffix.size());
  t.path = std::string(path) + "/voices";
  t.requestPath = weburl::written_path(t.path, {});
  return t;
}

std::string targetURL(const target& t) {
  return t.scheme + "://" + weburl::escape_host(t.host) + t.requestPath;
}

}  // namespace relay
