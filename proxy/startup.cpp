#include "proxy/startup.hpp"

namespace relay {

bool validBoxDomain(std::string_view domain, std::string_view suffix) {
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

}  // namespace relay
