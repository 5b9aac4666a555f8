#pragma once

// The generic pager of the Salesforce queries: every page of an answer, and whether it was read
// whole.

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "larkspur/force.hpp"
#include "larkspur/sobject.hpp"

namespace salesforce {

// The records of every page of a query's answer through `Cli`, following nextRecordsUrl until
// the service says it is done. None when the first page fails (or there is no session); when a
// later page fails, or names a page already read, or the pages hold fewer records than the first
// answer's totalSize, the records read (and `onError` is told).
// `onError` gets what was sent (the query, or a next-page path) and the error.
using PageError = std::function<void(std::string_view sent, const larkspur::Error& err)>;
std::optional<std::vector<larkspur::SObject>> readAllPages(larkspur::Client& Cli,
                                                           std::string_view query,
                                                           const PageError& onError);

}  // namespace salesforce
