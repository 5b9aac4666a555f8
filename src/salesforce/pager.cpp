#include "salesforce/pager.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <utility>

namespace salesforce {

std::optional<std::vector<larkspur::SObject>> readAllPages(larkspur::Client& Cli,
                                                           std::string_view query,
                                                           const PageError& onError) {
  auto page = Cli.Query(query);
  if (!page) {
    onError(query, page.error());
    return std::nullopt;
  }
  std::vector<larkspur::SObject> records = std::move(page->Records);
  const std::int64_t total = page->TotalSize;
  // The answers decide where the next page is, so they could send the reading round in a
  // circle for ever: a next page already read in this reading ends it as a failing page would.
  // An answer that is not done but names no next page ends it too.
  std::set<std::string> seen;
  while (!page->Done && !page->NextRecordsURL.empty()) {
    std::string next = std::move(page->NextRecordsURL);
    if (!seen.insert(next).second) {
      onError(next, larkspur::Error::Decode("next records page already read"));
      return records;
    }
    page = Cli.Query(next);
    if (!page) {
      onError(next, page.error());
      return records;
    }
    for (auto& record : page->Records) records.push_back(std::move(record));
  }
  // A page that says it is the last while the first said more records match (a page answered
  // empty, say) cut the result short, as a failing page would have.
  if (static_cast<std::int64_t>(records.size()) < total) {
    onError(query, larkspur::Error::Decode("the pages hold " + std::to_string(records.size()) +
                                           " records where the answer's totalSize says " +
                                           std::to_string(total)));
  }
  return records;
}

}  // namespace salesforce
