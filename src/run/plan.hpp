#pragma once

// The dry run: every read is sent, no write is. The writes the run would send are kept by the
// transport's recording layer, answered as if they had succeeded, and written at the end as a
// plan: one JSON object per line, sorted so that two plans compare with diff.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/http/transport_recording.hpp"

namespace brindlesync {

struct PlanLine {
  std::string service;  // "rmm", "salesforce"
  // "organization", "user", "asset"; "asset_retirement" (an asset marked retired), "user_disable"
  // (a user who left, written back disabled)
  std::string kind;
  std::string id;    // the organisation's, user's or asset's Id
  std::string body;  // the JSON body the run would send for that record
};

// The plan's lines for the kept requests, as each describes what it writes (its record kind, the
// line's kind, and Id): one per organisation, user, user disabled, asset or asset retired (a
// collection upsert gives one per record, with the body a single upsert would send). Requests of
// any other kind are left out.
std::vector<PlanLine> planOf(const std::vector<platform::http::RecordingTransport::Recorded>& kept);

// Writes the run left unsent because the record already held what they would send
// (WRITE_CHANGES_ONLY), by kind.
struct UnchangedCounts {
  std::int64_t organizations = 0;
  std::int64_t users = 0;
  std::int64_t assets = 0;
};

// HONOUR_EXCLUSIONS: the accounts left out and the asset records left alone.
struct ExcludedCounts {
  std::int64_t accounts = 0;
  std::int64_t assets = 0;
};

// The plan's text: the lines sorted by kind then Id, then the summary line; with `departures`,
// the summary also counts the retirements and the disablings, and with `unchanged` it adds
// "unchanged" with its counts per kind.
// With `serials` (MATCH_BY_SERIAL) it counts the re-keys and the links alone too, and with
// `excluded` it adds "excluded" with its counts.
std::string planText(std::vector<PlanLine> lines, std::int64_t agentsSeen, bool departures = false,
                     const std::optional<UnchangedCounts>& unchanged = std::nullopt,
                     bool serials = false,
                     const std::optional<ExcludedCounts>& excluded = std::nullopt);

// Writes the plan's text to `path`, or to standard output for "-"; the error says what failed
// (a full disk included). A file is replaced atomically and created 0600 (less the umask): it
// holds contacts' names and phone numbers. A path that names something other than a regular
// file (a FIFO, a device, /dev/stdout) is written in place, never replaced.
tl::expected<void, platform::Error> writePlan(const std::string& path, std::string_view text);

// Removes the plan an earlier dry run left at `path` (nothing for "-"), so that a dry run that
// ends before its plan is written leaves none that could be taken for its own.
void removeStalePlan(const std::string& path);

// What a kept write is answered: the success the run expects from the service.
platform::http::Response dryRunAnswer(platform::http::Service service,
                                      const platform::http::Request& request);

}  // namespace brindlesync
