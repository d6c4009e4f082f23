// A model's voice catalogue, as the lookup records hold it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "proxy/lookup_records.hpp"

inline relay::voiceCatalog catalog(std::vector<std::string> voices, std::string default_voice = "",
                                   std::string mode = "") {
  return {std::move(voices), std::move(default_voice), std::move(mode)};
}
