#pragma once

// The demo data's names and the two modes that the departure and failure tests run in.

#include <map>
#include <string>
#include <vector>

namespace e2e {

// "0015E00001Dm00<n>QAK": the demo account (and RMM organisation) Dm00<n>.
inline std::string Org(const std::string& n) { return "0015E00001Dm00" + n + "QAK"; }
// The demo agent numbered <nn> ("01" to "24", in the order of the accounts).
inline std::string Agent(const std::string& nn) {
  return "7c1e00" + nn + "-d3m0-4a5b-9c8d-0000000000" + nn;
}

// A mode of the run: one account at a time, or fleet mode, by its settings.
struct Mode {
  const char* name;
  std::map<std::string, std::string> settings;
};
inline const std::vector<Mode> kModes = {
    {"one at a time", {}},
    {"fleet", {{"SYNC_CONCURRENCY", "4"}, {"SALESFORCE_BATCH_SIZE", "200"}}}};

// Both departure settings on.
inline const std::map<std::string, std::string> kDepartures = {{"RETIRE_MISSING_ASSETS", "on"},
                                                               {"DISABLE_DEPARTED_USERS", "on"}};

// `more` (by default both departure settings) with the mode's settings.
inline std::map<std::string, std::string> With(
    const Mode& mode, std::map<std::string, std::string> more = kDepartures) {
  for (const auto& [name, value] : mode.settings) more[name] = value;
  return more;
}

}  // namespace e2e
