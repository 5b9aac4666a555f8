#pragma once

// The check's report: one line per check on standard output, "ok" or "FAIL", the thing checked
// and, for a failure, what to do.
//
//   ok   salesforce: Asset_RMM__c.Serial__c readable, createable and updateable
//   FAIL salesforce: Asset_RMM__c.Serial__c is missing or not readable — deploy ... (docs/...)

#include <string>
#include <string_view>
#include <vector>

namespace brindlesync::check {

struct CheckLine {
  bool ok = false;
  std::string subject;  // "salesforce: Asset_RMM__c.Serial__c readable"
  std::string hint;     // for a failure: the setting, field, permission set or doc section

  friend bool operator==(const CheckLine&, const CheckLine&) = default;
};

inline CheckLine Ok(std::string subject) { return {true, std::move(subject), {}}; }
inline CheckLine Fail(std::string subject, std::string hint) {
  return {false, std::move(subject), std::move(hint)};
}

// The line as printed, ending in a line feed. Text from a peer or the environment in the subject
// or the hint has its control characters escaped, as in every log line.
std::string FormatLine(const CheckLine& line);

// Whether every line is ok: the check's exit status is 0 then, 1 otherwise.
bool AllOk(const std::vector<CheckLine>& lines);

// The section of the operations guide that says how to prepare the org.
inline constexpr std::string_view kPreparingTheOrg =
    "docs/operations.md, \"Preparing the Salesforce org\"";

}  // namespace brindlesync::check
