// The model's speech address, built from a deployment's interface address and the route's
// upstream path, and accepted only when it points at a private LAN IP literal.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "proxy/refusal.hpp"
#include "url/url.hpp"

namespace relay {

struct target {
  std::string scheme;       // "http" or "https"
  std::string host;         // as in the address, with brackets and port: "[fd12::5]:8000"
  std::string hostname;     // without port and brackets; an IPv6 zone is kept
  std::string port;         // digits as written, possibly empty (the scheme's default applies)
  std::string path;         // decoded
  std::string requestPath;  // path as written in the request line
};

inline constexpr std::string_view invalidInterfaceMessage = "语音合成模型接口地址无效";
inline constexpr std::string_view noLANAddressMessage = "语音合成模型没有有效的Kovra局域网地址";

// `upstreamPath` has no leading slash ("v1/audio/speech"). The query and fragment of `apiURL` are
// dropped. Refuses with 409 and invalidInterfaceMessage when `apiURL` cannot be parsed, and with
// 409 and noLANAddressMessage when it is not http/https, carries user info (even an empty one),
// or its hostname is not a private IP literal.
std::variant<target, refusal> resolveTarget(std::string_view apiURL, std::string_view upstreamPath);

// Whether a parsed address may be a model's: http or https, no user info at all, and a private
// LAN IP literal as its host.
bool isLANModelAddress(const weburl::parsed_url& u);

// The same model's voice list: the path loses a final "/speech" and gains "/voices".
target voiceListTarget(const target& speech);

// "scheme://host" + requestPath.
std::string targetURL(const target& t);

}  // namespace relay
