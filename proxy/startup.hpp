// Start-up configuration: the box domain and what is derived from it.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// One label of a-z, 0-9 and "-", a dot, then the platform's suffix; nothing else, no newline.
bool validBoxDomain(std::string_view domain, std::string_view suffix);

// The domain without "." + suffix at its end (the whole domain when it does not end so).
std::string boxName(std::string_view domain, std::string_view suffix);

// The settings query for one user of the box named `box`.
std::string settingsQueryURL(std::string_view settingsHost, std::string_view box, std::string_view uid);

// The compute pod's internal deployment list for the package short name `subdomain`.
std::string internalDeploymentsURL(std::string_view hostPrefix, std::string_view hostSuffix, std::string_view subdomain);

// The compute pod's public deployment list, reached through the box domain.
std::string publicDeploymentsURL(std::string_view boxDomain, std::string_view subdomain);

}  // namespace relay
