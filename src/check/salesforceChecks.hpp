#pragma once

// The checks of the Salesforce side, from what the check read: the describes of the objects
// against the fields a run uses, and the API allowance left against what a run costs. Pure: the
// reading is check.cpp's.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "check/lines.hpp"
#include "larkspur/allowance.hpp"
#include "platform/error.hpp"
#include "salesforce/describe.hpp"
#include "salesforce/fieldsInUse.hpp"

namespace brindlesync::check {

using Describes = std::map<std::string, tl::expected<salesforce::ObjectDescribe, platform::Error>>;

// One line per field in use: readable (present in the describe), and for a field a write carries
// createable and updateable; for Asset_RMM__c.ExternalID__c also external Id and unique. An object
// whose describe failed is one line of its own, its fields not checked.
std::vector<CheckLine> FieldChecks(const std::vector<salesforce::FieldInUse>& fields,
                                   const Describes& describes);

// What one run is expected to cost, by the README's table ("The org's API allowance"), for
// `accounts` accounts and `computers` records of Asset_RMM__c, every computer counted as one
// write (a first run; an upper bound afterwards).
struct RunShape {
  bool fleet = false;
  std::int64_t batchSize = 1;
  bool readsHeldAssets = false;  // WRITE_CHANGES_ONLY or MATCH_BY_SERIAL
  bool retires = false;          // RETIRE_MISSING_ASSETS
  std::int64_t accounts = 0;
  std::int64_t computers = 0;
};
std::int64_t RequestsPerRun(const RunShape& shape);

// The allowance left (from the latest Sforce-Limit-Info) less SALESFORCE_API_RESERVE against one
// run's cost.
CheckLine AllowanceCheck(const std::optional<larkspur::ApiUsage>& usage, std::int64_t reserve,
                         const RunShape& shape);

}  // namespace brindlesync::check
