/*
 * Fetches the model's voice list, then reads the browser's payload, checks it against that list
 * and rebuilds it as JSON or as a multipart form. The catalogue reader lives in adaptVoice and is
 * filled by listVoices through a reference, so its contents are usable only after listing::ok.
 * Each failure becomes a refusal with its own status and message.
 */
#include "proxy/voice_adaptation.hpp"

#include <algorithm>

#include "client/redirects.hpp"
#include "http/multipart.hpp"
#include "proxy/documents.hpp"
#include "proxy/speaker.hpp"

namespace relay {

namespace {

outbound::request voiceListRequest(const target& speech, const std::string& apiKey, std::chrono::milliseconds limit) {
  outbound::request q;
  q.url = targetURL(voiceListTarget(speech));
  q.headers.push_back(http1::field{"User-Agent", std::string(outbound::default_user_agent)});
  if (!apiKey.empty()) q.headers.push_back(http1::field{"Authorization", "Bearer " + apiKey});
  // An absolute point in time, fixed before the first hop, so following redirects does not extend
  // the limit.
  q.deadline = std::chrono::steady_clock::now() + limit;
  return q;
}

// A model may redirect its voice list, but only to another address a model may have: never to a
// public, loopback or named host.
outbound::redirect_rules voiceListRedirects(int maxRedirects) {
  outbound::redirect_rules rules;
  rules.max_redirects = maxRedirects;
  // The same test resolveTarget applies to the configured address, so a redirect cannot lead where
  // a deployment could not.
  rules.allow = [](const weburl::parsed_url& u) { return isLANModelAddress(u); };
  return rules;
}

// unreachable means no reply came back; unusable means one came but could not be read or listed no
// voices.
enum class listing { ok, unreachable, unusable };

// The model's catalogue, whatever the status of its reply; the reply is closed once read.
net::awaitable<listing> listVoices(outbound::client& transport, const target& speech, const std::string& apiKey,
                                   outbound::cancel_binding cancel, const voiceLimits& limits,
                                   voiceCatalogReader& catalog) {
  outbound::request q = voiceListRequest(speech, apiKey, limits.voiceListTime);
  outbound::redirect_rules rules = voiceListRedirects(limits.maxRedirects);
  outbound::exchange_result result = co_await outbound::send_following(transport, q, rules, cancel);
  if (!result) co_return listing::unreachable;
  bool read = co_await readDocument(*result.response, catalog);
  result.response.reset();
  if (!read || catalog.value().Voices.empty()) co_return listing::unusable;
  co_return listing::ok;
}

}  // namespace

net::awaitable<stepResult<rebuiltBody>> adaptVoice(httpd::request& r, outbound::client& transport, const target& speech,
                                                   const std::string& apiKey, outbound::cancel_binding cancel,
                                                   voiceLimits limits) {
  voiceCatalogReader catalog(limits.catalogBytes);
  // The list comes first, so a model failure answers 502 before the browser's body is read.
  switch (co_await listVoices(transport, speech, apiKey, cancel, limits, catalog)) {
    case listing::unreachable:
      co_return refusal{502, "无法读取语音合成模型支持的音色"};
    case listing::unusable:
      co_return refusal{502, "语音合成模型没有返回可用音色"};
    case listing::ok:
      break;
  }
  jsonio::document_reader<jsonio::value> payload(limits.payloadBytes);
  // The value is examined only after a successful read; valid JSON that is not an object, such as
  // an array, also gets 400.
  if (!co_await readDocument(r, payload) || !payload.value().is_object()) co_return refusal{400, "朗读请求格式错误"};
  // Runs before the form is chosen, so both kinds of body are built from the payload as this call
  // leaves it.
  checkVoice(payload.value(), catalog.value());
  if (!wantsCloneForm(payload.value(), catalog.value())) co_return jsonBody(payload.value());
  std::optional<std::string> boundary = http1::random_boundary();
  if (!boundary) co_return refusal{500, "无法生成朗读请求"};
  co_return cloneForm(payload.value(), std::move(*boundary), defaultSpeaker());
}

}  // namespace relay
