/*
 * Turns start-up settings into checked values and plain strings; nothing here opens a connection
 * or keeps state. Bad input is reported through nullopt or false, and the URL builders paste host
 * parts in as given, escaping only query values.
 */
#include "proxy/startup.hpp"

#include "json/writer.hpp"
#include "url/url.hpp"

namespace relay {

std::optional<std::chrono::seconds> secondsSetting(const char* value, std::chrono::seconds fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::string_view text(value);
  // Five digits at most keep n within 99999, so the sum cannot overflow; "86401" gets past here
  // and fails the range check. Refusing a leading zero rules out both "0" and "060".
  if (text.size() > 5 || text.front() == '0') return std::nullopt;
  long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 86400) return std::nullopt;
  return std::chrono::seconds(n);
}

bool validBoxDomain(std::string_view domain, std::string_view suffix) {
  // Room for the dot and one label character, so label_len is at least 1 and the index below stays
  // in range.
  if (domain.size() < suffix.size() + 2) return false;
  std::size_t label_len = domain.size() - suffix.size() - 1;
  if (domain.substr(label_len + 1) != suffix || domain[label_len] != '.') return false;
  for (char c : domain.substr(0, label_len))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string boxName(std::string_view domain, std::string_view suffix) {
  if (domain.size() > suffix.size() && domain.substr(domain.size() - suffix.size()) == suffix &&
      domain[domain.size() - suffix.size() - 1] == '.')
    return std::string(domain.substr(0, domain.size() - suffix.size() - 1));
  return std::string(domain);
}

std::string settingsQueryURL(std::string_view settingsHost, std::string_view box, std::string_view uid) {
  // Members in sorted order, written compactly.
  std::string selector = "{\"key\":\"setting\",\"scope\":";
  jsonio::append_string(selector, std::string(box) + "::" + std::string(uid));
  selector += "}";
  // The finished JSON is encoded as one value, so an "&" or quote in uid cannot end the selector
  // parameter.
  return "http://" + std::string(settingsHost) + "/_zkt/ext/db/lumasong-config?X_ZKTAPI_UID=" +
         weburl::form_encode(uid) + "&limit=1&selector=" + weburl::form_encode(selector);
}

std::string internalDeploymentsURL(std::string_view hostPrefix, std::string_view hostSuffix, std::string_view subdomain) {
  return "http://" + std::string(hostPrefix) + std::string(subdomain) + std::string(hostSuffix) + "/api/v1/deployments";
}

std::string publicDeploymentsURL(std::string_view boxDomain, std::string_view subdomain) {
  return "https://" + std::string(subdomain) + "." + std::string(boxDomain) + "/api/v1/deployments";
}

}  // namespace relay
