#pragma once

// Why a listing of one organisation's records (its agents, its users) failed.

#include <string>

#include "platform/error.hpp"

namespace rmm {

struct listingFailure {
  std::string What;  // "agents", "users"
  std::string OrgID;
  platform::Error Err;  // the fatal line is these three, as log-values puts them together
};

}  // namespace rmm
