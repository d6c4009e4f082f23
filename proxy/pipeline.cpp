#include "proxy/pipeline.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "build_settings.hpp"
#include "proxy/diagnostics.hpp"
#include "proxy/documents.hpp"
#include "proxy/forwarder.hpp"
#include "proxy/lookup_records.hpp"
#include "proxy/startup.hpp"
#include "proxy/upstream_target.hpp"
#include "proxy/voice_adaptation.hpp"

namespace relay {

namespace {

constexpr std::string_view speechPath = "/audio-api/speech";
constexpr std::string_view upstreamSpeechPath = "v1/audio/speech";
constexpr std::string_view packagePrefix = "cloud.ondrel.kovra.";
constexpr std::string_view voiceListingPackage = "qwen3tts";

// The route values of a speech request.
struct match {
  std::string subdomain;
  std::string deploymentID;
  std::string upstreamPath;
};

// The package short name: the package ID without its prefix, lower-case letters, digits and
// hyphens only. Nullopt when the package ID is not one of the pod's speech packages.
std::optional<std::string> packageSubdomain(std::string_view packageID) {
  if (packageID.substr(0, packagePrefix.size()) != packagePrefix) return std::nullopt;
  std::string_view rest = packageID.substr(packagePrefix.size());
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
  return std::string(rest);
}

match routeValues(std::string subdomain, std::string deploymentID) {
  match m;
  m.subdomain = std::move(subdomain);
  m.deploymentID = std::move(deploymentID);
  m.upstreamPath = std::string(upstreamSpeechPath);
  return m;
}

outbound::cancel_binding browserCancellation(httpd::request& r) {
  outbound::cancel_binding c;
  c.slot = r.gone_slot();
  c.fired = &r.gone_flag();
  return c;
}

const std::string* nonEmptyHeader(const httpd::request& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v != nullptr && !v->empty() ? v : nullptr;
}

std::string headerOrEmpty(const httpd::request& r, std::string_view name) {
  const std::string* v = r.header(name);
  return v ? *v : std::string();
}

outbound::request lookupRequest(std::string url, std::string_view header, const std::string& value) {
  outbound::request q;
  q.url = std::move(url);
  q.headers.push_back(http1::field{std::string(header), value});
  return q;
}

// The deployment list: through the pod's internal address with the user's ticket, else through
// its public address with the user's cookies or access token. Nullopt when the browser sent no
// credentials at all.
std::optional<outbound::request> deploymentRequest(const inferenceProxy& p, const httpd::request& r,
                                                   const std::string& subdomain) {
  if (const std::string* ticket = nonEmptyHeader(r, "X-VQ-USER-TICKET"))
    return lookupRequest(p.metadataURL(subdomain), "X-Vq-User-Ticket", *ticket);
  if (!nonEmptyHeader(r, "Cookie") && !nonEmptyHeader(r, "Zkt-Api-Auth-Token")) return std::nullopt;
  outbound::request q = lookupRequest(p.publicMetadataURL(subdomain), "Cookie", headerOrEmpty(r, "Cookie"));
  q.headers.push_back(http1::field{"Zkt-Api-Auth-Token", headerOrEmpty(r, "Zkt-Api-Auth-Token")});
  return q;
}

const deployment* selectDeployment(const std::vector<deployment>& list, const std::string& id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const deployment& d) { return d.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

bool ready(const deployment& d) {
  return d.Status == "succeeded" && d.Accessible.value_or(true) && d.APIAccessible.value_or(true);
}

}  // namespace

inferenceProxy::inferenceProxy(std::unique_ptr<outbound::client> client_, addressBuilder metadataURL_,
                               addressBuilder publicMetadataURL_, addressBuilder configURL_,
                               std::unique_ptr<outbound::client> transport_)
    : client(std::move(client_)),
      metadataURL(std::move(metadataURL_)),
      publicMetadataURL(std::move(publicMetadataURL_)),
      configURL(std::move(configURL_)),
      transport(std::move(transport_)) {}

// The lookup replies stay open until the request ends; members are destroyed in reverse, so the
// deployment list closes first.
struct lookupReplies {
  std::optional<outbound::reply> settings;
  std::optional<outbound::reply> deployments;
};

// What the lookups chose for a request.
struct selection {
  std::string subdomain;
  deployment chosen;
  target upstream;
};

namespace {

selection makeSelection(std::string subdomain, const deployment& chosen, target upstream) {
  selection s;
  s.subdomain = std::move(subdomain);
  s.chosen = chosen;
  s.upstream = std::move(upstream);
  return s;
}

// What a failed lookup tells the browser, step by step.
struct lookupRefusals {
  std::string_view unreachable;  // no reply at all
  std::string_view refused;      // a status other than 200
  std::string_view malformed;    // a body its reader would not take
};

const lookupRefusals settingsRefusals{"无法读取音频插件设置", "无法读取当前用户的音频插件设置", "音频插件设置格式错误"};
const lookupRefusals deploymentRefusals{"无法读取语音合成模型部署信息", "无法读取当前用户的语音合成模型部署信息",
                                        "语音合成模型部署信息格式错误"};

// One lookup: the exchange, a 200, and the whole body read into `reader`. The reply is kept in
// `kept` until the request ends, and `onHead` sees its status as soon as it arrives. Returns the
// refusal text of the step that failed, or an empty text.
template <class Reader, class OnHead>
net::awaitable<std::string_view> fetchDocument(outbound::client& c, const outbound::request& q,
                                               outbound::cancel_binding cancel, std::optional<outbound::reply>& kept,
                                               Reader& reader, const lookupRefusals& refusals, OnHead onHead) {
  auto result = co_await c.send(q, cancel);
  if (!result) co_return refusals.unreachable;
  kept = std::move(result.response);
  onHead(kept->status());
  if (kept->status() != 200) co_return refusals.refused;
  bool whole = co_await readDocument(*kept, reader);
  if (!whole) co_return refusals.malformed;
  co_return std::string_view{};
}

forwardJob jobFor(const selection& s) {
  forwardJob job;
  job.upstream = &s.upstream;
  job.contentType = "application/json";
  job.apiKey = s.chosen.APIKey;
  return job;
}

}  // namespace

// Settings, deployment list, selection, readiness and the upstream target.
net::awaitable<stepResult<selection>> inferenceProxy::lookUp(httpd::request& r, const std::string& userID,
                                                             speechDiag& diag, lookupReplies& replies) {
  outbound::cancel_binding cancel = browserCancellation(r);
  outbound::request settingsQuery = lookupRequest(configURL(userID), "X-Vq-User-Id", userID);
  settingsReader settings(lookupBodyBytes);
  auto noStatusLine = [](int) {};
  std::string_view settingsRefused = co_await fetchDocument(*client, settingsQuery, cancel, replies.settings, settings,
                                                            settingsRefusals, noStatusLine);
  if (!settingsRefused.empty()) co_return refusal{502, settingsRefused};
  if (settings.value().empty() || settings.value().front().Config.TTSEngine.DeploymentID.empty())
    co_return refusal{409, "请先在音频插件设置中选择已部署的语音合成模型"};
  const settingsRecord& config = settings.value().front();
  diag.setStage("config-read");

  if (config.Config.Features.ReadAloud == false) co_return refusal{403, "网页朗读已关闭"};
  std::optional<std::string> subdomain = packageSubdomain(config.Config.TTSEngine.PackageID);
  if (!subdomain) co_return refusal{409, "语音合成模型部署信息无效，请重新选择模型"};
  match route = routeValues(*subdomain, config.Config.TTSEngine.DeploymentID);

  std::optional<outbound::request> deploymentQuery = deploymentRequest(*this, r, route.subdomain);
  if (!deploymentQuery) co_return refusal{503, "未收到Tirrel登录凭据，请通过Ondrel客户端重新打开音频插件"};
  deploymentReader deployments(lookupBodyBytes);
  auto logStatus = [&diag](int status) { diag.deploymentResponse(status); };
  std::string_view deploymentRefused = co_await fetchDocument(*client, *deploymentQuery, cancel, replies.deployments,
                                                              deployments, deploymentRefusals, logStatus);
  if (!deploymentRefused.empty()) co_return refusal{502, deploymentRefused};
  const deployment* selected = selectDeployment(deployments.value(), route.deploymentID);
  if (selected == nullptr) co_return refusal{404, "语音合成模型部署已变更，请重新选择已部署模型"};
  if (!ready(*selected)) co_return refusal{409, "所选语音合成模型尚未就绪"};
  diag.deploymentSelected();

  auto resolved = resolveTarget(selected->APIURL, route.upstreamPath);
  if (auto* refused = std::get_if<refusal>(&resolved)) co_return *refused;
  co_return makeSelection(route.subdomain, *selected, std::get<target>(std::move(resolved)));
}

// The steps of a speech request, in order. Only a speech request is numbered and timed, so the
// diagnostics start once the route matched.
net::awaitable<std::optional<refusal>> inferenceProxy::speak(httpd::reply& w, httpd::request& r,
                                                             std::optional<speechDiag>& diag,
                                                             lookupReplies& replies) {
  if (r.path() != speechPath || r.method() != "POST") co_return refusal{404, "Unknown speech endpoint"};
  diag.emplace();
  const std::string* userID = nonEmptyHeader(r, "X-VQ-User-ID");
  if (userID == nullptr) co_return refusal{401, "请先登录Tirrel"};
  stepResult<selection> looked = co_await lookUp(r, *userID, *diag, replies);
  if (auto* refused = std::get_if<refusal>(&looked)) co_return *refused;
  const selection& chosen = std::get<selection>(looked);

  // One model family needs its voice checked and its body rebuilt; every other takes the
  // browser's body unchanged, sent as JSON.
  forwardJob job = jobFor(chosen);
  stepResult<rebuiltBody> adapted;
  if (chosen.subdomain == voiceListingPackage) {
    adapted = co_await adaptVoice(r, *transport, chosen.upstream, chosen.chosen.APIKey, browserCancellation(r), voices);
    if (auto* refused = std::get_if<refusal>(&adapted)) co_return *refused;
    const rebuiltBody& rebuilt = std::get<rebuiltBody>(adapted);
    job.contentType = rebuilt.contentType;
    job.rebuiltBody = rebuilt.bytes;
    job.useRebuiltBody = true;
  }
  co_return co_await forwardSpeech(w, r, *transport, job, *diag, browserCancellation(r));
}

net::awaitable<void> inferenceProxy::ServeHTTP(httpd::reply& w, httpd::request& r) {
  std::optional<speechDiag> diag;
  lookupReplies replies;  // closed before the request's last timing line
  std::optional<refusal> refused = co_await speak(w, r, diag, replies);
  if (!refused) co_return;
  // A request refused before it was numbered asked for another route.
  if (diag) diag->ends(ending::refused, refused->status);
  else figures().unknownRoute();
  co_await failure(w, *refused);
}

std::unique_ptr<inferenceProxy> newInferenceProxy(net::any_io_executor ex, std::string boxDomain,
                                                  const outbound::proxy_config* proxies) {
  std::string box = boxName(boxDomain, build_settings::box_domain_suffix);
  outbound::profile lookupProfile = outbound::lookup_profile();
  lookupProfile.connection_opened = [] { figures().lookupConnectionOpened(); };
  outbound::profile modelProfile = outbound::model_profile();
  modelProfile.connection_opened = [] { figures().modelConnectionOpened(); };
  auto lookups = std::make_unique<outbound::client>(ex, std::move(lookupProfile), proxies);
  auto models = std::make_unique<outbound::client>(ex, std::move(modelProfile));
  return std::make_unique<inferenceProxy>(
      std::move(lookups),
      [](std::string_view p) {
        return internalDeploymentsURL(build_settings::pod_host_prefix, build_settings::pod_host_suffix, p);
      },
      [boxDomain](std::string_view p) { return publicDeploymentsURL(boxDomain, p); },
      [box](std::string_view uid) { return settingsQueryURL(build_settings::settings_host, box, uid); },
      std::move(models));
}

}  // namespace relay
