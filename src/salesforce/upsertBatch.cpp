/*
 * Gathers asset records into shared batches, sends each batch as one collection request and gives
 * the failures a second attempt without their contact. A record goes from open_ to send; if it
 * fails there it passes through retryLater into retries_ and back to send, where a second failure
 * is final. One mutex guards both queues and is released before a request goes out, so other
 * threads can keep queueing meanwhile.
 */
#include "salesforce/upsertBatch.hpp"

#include <utility>

#include "larkspur/collections.hpp"
#include "platform/log.hpp"
#include "salesforce/vars.hpp"

namespace salesforce {

namespace {

constexpr std::string_view kType = "Asset_RMM__c";
constexpr std::string_view kExternalIDField = "ExternalID__c";

// Whether the record may be sent at all; the single upsert refuses the same records unsent.
bool sendable(const larkspur::SObject& record) {
  // send takes the client of the first ready record for the whole request, so a record without one
  // must not get that far.
  return record.client() != nullptr && !record.ExternalID().empty();
}

}  // namespace

std::vector<larkspur::SObject> AssetBatch::take(std::vector<larkspur::SObject>& queue,
                                                std::size_t atLeast) {
  std::lock_guard lock(mu_);
  // The size is tested again under the lock because Add has released it since its own test: of two
  // threads that saw a full queue, the later one finds it emptied and gets nothing.
  if (queue.empty() || queue.size() < atLeast) return {};
  std::vector<larkspur::SObject> out;
  out.swap(queue);
  return out;
}

void AssetBatch::Add(Asset asset, std::string_view orgID) {
  larkspur::SObject record = assetRecord(std::move(asset), orgID);
  {
    std::lock_guard lock(mu_);
    open_.push_back(std::move(record));
    if (open_.size() < size_) return;
  }
  if (auto full = take(open_, size_); !full.empty()) send(std::move(full), false);
}

void AssetBatch::Finish() {
  // First attempts go before second ones, since their failures land in retries_ and the next line
  // has to find them there.
  if (auto rest = take(open_, 1); !rest.empty()) send(std::move(rest), false);
  if (auto rest = take(retries_, 1); !rest.empty()) send(std::move(rest), true);
}

void AssetBatch::retryLater(std::vector<larkspur::SObject> records) {
  std::vector<larkspur::SObject> full;
  {
    std::lock_guard lock(mu_);
    for (auto& record : records) {
      record.Set("Contact__c", "");
      retries_.push_back(std::move(record));
      if (retries_.size() >= size_) {
        // Sent below, outside the lock; what comes after starts a new batch.
        for (auto& ready : retries_) full.push_back(std::move(ready));
        retries_.clear();
      }
    }
  }
  // full holds whole batches only. With size_ 3, two records waiting and five arriving, six are
  // sent here as two requests of three and one stays in retries_.
  while (!full.empty()) {
    const std::size_t n = std::min(size_, full.size());
    std::vector<larkspur::SObject> batch(std::make_move_iterator(full.begin()),
                                         std::make_move_iterator(full.begin() + n));
    full.erase(full.begin(), full.begin() + n);
    send(std::move(batch), true);
  }
}

void AssetBatch::send(std::vector<larkspur::SObject> records, bool retry) {
  std::vector<larkspur::SObject> ready;
  std::vector<larkspur::SObject> failed;
  for (auto& record : records) {
    if (sendable(record)) {
      ready.push_back(std::move(record));
    } else {
      platform::Plain().Print("[larkspur]", "required fields are missing");
      failed.push_back(std::move(record));
    }
  }
  if (!ready.empty()) {
    auto results =
        larkspur::UpsertCollection(*ready.front().client(), kType, kExternalIDField, ready);
    for (std::size_t i = 0; i < ready.size(); ++i) {
      // An empty result means the request failed as a whole, and all its records count as failed;
      // otherwise results match records by position.
      if (results && (*results)[i].Success) {
        ++written_;
        AssetWrites.Count(true);
      } else {
        failed.push_back(std::move(ready[i]));
      }
    }
  }
  // A second attempt ends here and never re-enters retryLater, which bounds the mutual recursion.
  // Failures of a first attempt are not counted yet.
  if (retry) {
    failed_ += static_cast<std::int64_t>(failed.size());
    for (std::size_t i = 0; i < failed.size(); ++i) AssetWrites.Count(false);
  } else if (!failed.empty()) {
    retryLater(std::move(failed));
  }
}

}  // namespace salesforce
