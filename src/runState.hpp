#pragma once

// What the run has found so far, read at its end: by the exit status, the metrics file (a fatal
// end included) and the dry run's plan.

#include <atomic>
#include <cstdint>
#include <string>

namespace brindlesync {

// RMM agents listed over the accounts handled so far.
inline std::atomic<std::int64_t> AgentsSeen{0};

// Listings of an organisation's agents, and of its users, that failed (the run stops on them,
// but under the level disable it goes on without that organisation's records).
inline std::atomic<std::int64_t> AgentListingFailures{0};
inline std::atomic<std::int64_t> UserListingFailures{0};

// The dry run's plan file ("-": standard output); empty for a real run.
inline std::string DryRunPlan;

// Whether a run that went to its end still failed: the account read failed, so the run wrote
// nothing it should have. Such a run ends with exit status 1.
bool runFailed();

}  // namespace brindlesync
