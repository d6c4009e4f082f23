// Start-up configuration: the box domain and what is derived from it.
#pragma once

#include <string>
#include <string_view>

namespace relay {

// One label of a-z, 0-9 and "-", a dot, then the platform's suffix; nothing else, no newline.
bool validBoxDomain(std::string_view domain, std::string_view suffix);

// The domain without "." + suffix at its end (the whole domain when it does not end so).
std::string boxName(std::string_view domain, std::string_view suffix);

}  // namespace relay
