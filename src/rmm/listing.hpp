#pragma once

// Why a listing of one organisation's records (its agents, its users) failed.

#include <string>

#include "platform/error.hpp"

namespace rmm {

struct listingFailure {
  std::string What;  // "agents", "users"
  std::string OrgID;
  platform::Error Err;
  // The fatal line's message: the three parts put together as log-values puts texts together.
  std::string Message() const;
};

}  // namespace rmm
