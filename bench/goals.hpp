#pragma once
// The figures the service is held to, each checked against a peer measured in the same run.

#include <cstddef>
#include <string>

#include "report.hpp"

namespace bench {

// Which column of the main table is which.
struct goal_columns {
  std::size_t direct, nginx, nginx_lua, service;
};

// One line per goal: the bound, the service's figure against it, and met, missed or not measured.
std::string goals_table(const results& r, const goal_columns& at);

}  // namespace bench
