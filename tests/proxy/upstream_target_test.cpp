/*
 * Checks how a configured model address becomes the target of a request, or a refusal. Each test
 * passes an address and an endpoint path to resolveTarget, which returns one of the two in a
 * variant. The address table reduces that result to a verdict through judge; the other tests take
 * the target out with std::get, which throws and so fails the test if the address was refused.
 * They then compare the target's fields, the URL that targetURL writes from it, or the sibling
 * target that voiceListTarget derives.
 */
#include "proxy/upstream_target.hpp"

#include <gtest/gtest.h>

namespace {

using relay::refusal;
using relay::resolveTarget;
using relay::target;

constexpr std::string_view speechPath = "v1/audio/speech";

enum class verdict { passes, invalidInterface, noLANAddress };

// Both refusals carry status 409, so the message alone tells them apart. Any message other than
// invalidInterfaceMessage counts as noLANAddress here; the exact wording of both is pinned in
// RefusalsCarryTheirMessages.
verdict judge(const std::variant<target, refusal>& r) {
  if (std::holds_alternative<target>(r)) return verdict::passes;
  const auto& no = std::get<refusal>(r);
  EXPECT_EQ(no.status, 409);
  return no.message == relay::invalidInterfaceMessage ? verdict::invalidInterface : verdict::noLANAddress;
}

TEST(UpstreamTarget, RefusalsCarryTheirMessages) {
  auto bad = std::get<refusal>(resolveTarget("http://10.0.0.5:abc", speechPath));
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.message, "语音合成模型接口地址无效");
  auto public_ip = std::get<refusal>(resolveTarget("http://8.8.8.8", speechPath));
  EXPECT_EQ(public_ip.status, 409);
  EXPECT_EQ(public_ip.message, "语音合成模型没有有效的Kovra局域网地址");
}

// An address that cannot be parsed gives invalidInterface; one that parses but does not lead to a
// private address over http or https gives noLANAddress. User info is refused even in front of a
// private address, and host names are refused without regard to what they might resolve to.
TEST(UpstreamTarget, AddressChecks) {
  const std::pair<std::string, verdict> cases[] = {
      {"http://10.0.0.5:8000", verdict::passes},
      {"HTTPS://192.168.1.20", verdict::passes},
      {"http://192.168.1.20:9000", verdict::passes},
      {"http://10.0.0.5:", verdict::passes},
      {"http://10.0.0.5:99999", verdict::passes},
      {"http://172.16.0.1", verdict::passes},
      {"http://[fd12::5]:8000/x", verdict::passes},
      {"http://[FD12::5]", verdict::passes},
      {"http://[fd12::5]:", verdict::passes},
      {"http://[fd12::5%25eth0]:8000", verdict::passes},
      {"http://[::ffff:10.0.0.5]:8000", verdict::passes},
      {"http://[::ffff:a00:5]", verdict::passes},
      {"http://10.0.0.5/#\x01", verdict::passes},
      {"http://10.0.0.5/a b", verdict::passes},
      {"http://10.0.0.5:abc", verdict::invalidInterface},
      {"http://10.0.0.5 :8000", verdict::invalidInterface},
      {"http://10.0.0.5\\a/", verdict::invalidInterface},
      {"http://%31%30.0.0.5", verdict::invalidInterface},
      {"http://us er@10.0.0.5", verdict::invalidInterface},
      {"http://[10.0.0.5]:8000", verdict::invalidInterface},
      {"http://[fd12::5", verdict::invalidInterface},
      {"http://[fd12::5]x", verdict::invalidInterface},
      {"http://[fd12::5%25]", verdict::invalidInterface},
      {"http://[v1.x]", verdict::invalidInterface},
      {"http://a[b]", verdict::invalidInterface},
      {"http://fd12::5:8000", verdict::invalidInterface},
      {"http://10.0.0.5:80:90", verdict::invalidInterface},
      {"10.0.0.5:8000", verdict::invalidInterface},
      {" http://10.0.0.5", verdict::invalidInterface},
      {":foo", verdict::invalidInterface},
      {"http://10.0.0.5/a\x01", verdict::invalidInterface},
      {"http://10.0.0.5/\t", verdict::invalidInterface},
      {"http://10.0.0.5/%zz", verdict::invalidInterface},
      {"http://10.0.0.5/#%zz", verdict::invalidInterface},
      {"http://10.0.0.5%25", verdict::noLANAddress},
      {"http://user@10.0.0.5", verdict::noLANAddress},
      {"http://@10.0.0.5", verdict::noLANAddress},
      {"http://u:p@10.0.0.5", verdict::noLANAddress},
      {"http://a@b@10.0.0.5", verdict::noLANAddress},
      {"http://[fe80::1%25eth0]:80", verdict::noLANAddress},
      {"http://[::1]", verdict::noLANAddress},
      {"http://[::a00:5]", verdict::noLANAddress},
      {"http://010.0.0.5", verdict::noLANAddress},
      {"http://model.local:8000", verdict::noLANAddress},
      {"http://例え.jp", verdict::noLANAddress},
      {"http://172.32.0.1", verdict::noLANAddress},
      {"http://127.0.0.1:8000", verdict::noLANAddress},
      {"http://169.254.1.1", verdict::noLANAddress},
      {"http://100.64.0.1", verdict::noLANAddress},
      {"http://8.8.8.8", verdict::noLANAddress},
      {"ftp://10.0.0.5", verdict::noLANAddress},
      {"http:10.0.0.5", verdict::noLANAddress},
      {"//10.0.0.5/x", verdict::noLANAddress},
      {"localhost:8000", verdict::noLANAddress},
      {"", verdict::noLANAddress},
  };
  for (const auto& [api, want] : cases) EXPECT_EQ(judge(resolveTarget(api, speechPath)), want) << api;
}

TEST(UpstreamTarget, KeepsSchemeHostAndPortAsParsed) {
  struct fields_case {
    std::string api, scheme, host, hostname, port;
  };
  // host is what was written after the scheme, brackets and a bare trailing colon included;
  // hostname drops the brackets and the port. An empty port and a missing one both give an empty
  // port field, so only host tells them apart. The zone's %25 is held decoded, as %eth0.
  const fields_case cases[] = {
      {"http://10.0.0.5:8000", "http", "10.0.0.5:8000", "10.0.0.5", "8000"},
      {"HTTPS://192.168.1.20", "https", "192.168.1.20", "192.168.1.20", ""},
      {"http://10.0.0.5:", "http", "10.0.0.5:", "10.0.0.5", ""},
      {"http://[fd12::5]:", "http", "[fd12::5]:", "fd12::5", ""},
      {"http://[fd12::5%25eth0]:8000", "http", "[fd12::5%eth0]:8000", "fd12::5%eth0", "8000"},
  };
  for (const auto& c : cases) {
    auto t = std::get<target>(resolveTarget(c.api, speechPath));
    EXPECT_EQ(t.scheme, c.scheme) << c.api;
    EXPECT_EQ(t.host, c.host) << c.api;
    EXPECT_EQ(t.hostname, c.hostname) << c.api;
    EXPECT_EQ(t.port, c.port) << c.api;
  }
}

TEST(UpstreamTarget, AppendsTheEndpointToTheBase) {
  // After trailing slashes are dropped, a base that already ends in the whole endpoint is kept,
  // one ending in the segment v1 shares it, and others get the full endpoint. The match is by
  // whole segment and case-sensitive, so /xv1 and /V1 share nothing. Query and fragment are
  // dropped. A base that is already complete keeps its own escapes (a%2Fb, x!y), but an appended
  // path is rewritten from the decoded form, where %2F has become a plain slash and ! is written
  // as %21.
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.0.0.5:8000", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/v1", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/v1/", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/v1//", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/v1/audio/speech/", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/tts/v1", "http://10.0.0.5:8000/tts/v1/audio/speech"},
      {"http://10.0.0.5:8000/v2", "http://10.0.0.5:8000/v2/v1/audio/speech"},
      {"http://10.0.0.5:8000/xv1", "http://10.0.0.5:8000/xv1/v1/audio/speech"},
      {"http://10.0.0.5:8000/api?x=1#top", "http://10.0.0.5:8000/api/v1/audio/speech"},
      {"HTTP://10.0.0.5:8000/V1", "http://10.0.0.5:8000/V1/v1/audio/speech"},
      {"http://10.0.0.5:8000/V1/audio/speech", "http://10.0.0.5:8000/V1/audio/speech/v1/audio/speech"},
      {"http://10.0.0.5:8000/v1/audio/speech?", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/a%2Fb", "http://10.0.0.5:8000/a/b/v1/audio/speech"},
      {"http://10.0.0.5:8000/a%2Fb/v1/audio/speech", "http://10.0.0.5:8000/a%2Fb/v1/audio/speech"},
      {"http://10.0.0.5:8000/a%2fb/v1/audio/speech", "http://10.0.0.5:8000/a%2fb/v1/audio/speech"},
      {"http://10.0.0.5:8000/x!y", "http://10.0.0.5:8000/x%21y/v1/audio/speech"},
      {"http://10.0.0.5:8000/x!y/v1/audio/speech", "http://10.0.0.5:8000/x!y/v1/audio/speech"},
      {"http://10.0.0.5:8000/tts%20a/v1", "http://10.0.0.5:8000/tts%20a/v1/audio/speech"},
      {"http://10.0.0.5:8000/%41", "http://10.0.0.5:8000/A/v1/audio/speech"},
      {"http://10.0.0.5:8000/v1/audio/speech%2F", "http://10.0.0.5:8000/v1/audio/speech"},
      {"http://10.0.0.5:8000/a b", "http://10.0.0.5:8000/a%20b/v1/audio/speech"},
      {"http://[fd12::5%25eth0]:8000/v1", "http://[fd12::5%25eth0]:8000/v1/audio/speech"},
  };
  for (const auto& [api, url] : cases) {
    auto t = std::get<target>(resolveTarget(api, speechPath));
    // targetURL has to escape the zone again: the host field holds %eth0, the URL %25eth0.
    EXPECT_EQ(relay::targetURL(t), url) << api;
  }
}

TEST(UpstreamTarget, VersionSegmentIsSharedOnlyWithAVersionOnePath) {
  struct join_case {
    std::string api, upstream, path;
  };
  // The shared segment depends on both sides: a base of /v1 with v2/models keeps both versions,
  // giving /v1/v2/models, and /v2 is not shared even with an endpoint that starts with v2.
  const join_case cases[] = {
      {"http://10.0.0.5/v1", "v2/models", "/v1/v2/models"},
      {"http://10.0.0.5/v2", "v2/models", "/v2/v2/models"},
      {"http://10.0.0.5/api/v1/", "v1/models", "/api/v1/models"},
      {"http://10.0.0.5/v1/models", "v1/models", "/v1/models"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::get<target>(resolveTarget(c.api, c.upstream)).path, c.path) << c.api << " " << c.upstream;
  }
}

TEST(UpstreamTarget, HoldsTheDecodedPathBesideTheWrittenOne) {
  auto t = std::get<target>(resolveTarget("http://10.0.0.5/a%2Fb/v1/audio/speech?", speechPath));
  // Decoding loses the difference between %2F and a real slash, so path cannot be turned back into
  // what was configured; requestPath keeps it.
  EXPECT_EQ(t.path, "/a/b/v1/audio/speech");
  EXPECT_EQ(t.requestPath, "/a%2Fb/v1/audio/speech");
}

TEST(UpstreamTarget, VoiceListSitsBesideTheSpeechPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://10.0.0.5:8000", "/v1/audio/voices"},
      {"http://10.0.0.5:8000/tts/v1", "/tts/v1/audio/voices"},
      {"http://10.0.0.5:8000/x!y/v1/audio/speech", "/x%21y/v1/audio/voices"},
      {"http://10.0.0.5:8000/a%2Fb/v1/audio/speech", "/a/b/v1/audio/voices"},  // written from the decoded path
      {"http://10.0.0.5:8000/a b", "/a%20b/v1/audio/voices"},
  };
  for (const auto& [api, path] : cases) {
    auto speech = std::get<target>(resolveTarget(api, speechPath));
    // The list's path is the speech path with its last segment changed to voices, written afresh
    // from the decoded path. That is why x!y, left alone in a complete speech address, turns into
    // x%21y here. Scheme and host carry over, so the list is asked of the same model.
    auto voices = relay::voiceListTarget(speech);
    EXPECT_EQ(voices.requestPath, path) << api;
    EXPECT_EQ(voices.host, speech.host) << api;
    EXPECT_EQ(voices.scheme, speech.scheme) << api;
  }
}

}  // namespace
