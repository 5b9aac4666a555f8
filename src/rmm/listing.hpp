#pragma once

// A listing of one organisation's records (its agents, its users): why it failed, or what it
// gave.

#include <map>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace rmm {

struct ListingFailure {
  std::string What;  // "agents", "users"
  std::string OrgID;
  platform::Error Err;  // the fatal line is these three, as log-values puts them together
};

// A listing as it was read: the table of what decoded, keyed by each record's ID, and why the
// answer was not wholly a JSON list of such records (not JSON, another kind of value, a member
// of the wrong kind, a list cut short), if it was not.
template <class Record>
struct DecodedListing {
  std::map<std::string, Record> table;
  std::optional<platform::Error> undecoded;
};

}  // namespace rmm
