#pragma once

// Asset upserts gathered into collection requests: the fleet-scale form of UpsertAsset. Records
// of every account fill the same batch, which goes out when full and at the end of the run.
// A record that fails, alone or with its request, is sent once more with an empty Contact__c,
// as UpsertAsset does; those second attempts are batched too.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

#include "larkspur/sobject.hpp"
#include "salesforce/updateAssets.hpp"

namespace salesforce {

class AssetBatch {
 public:
  // `size`: records per request, 1 to larkspur::MaxCollectionRecords.
  explicit AssetBatch(std::size_t size) : size_(size) {}
  AssetBatch(const AssetBatch&) = delete;
  AssetBatch& operator=(const AssetBatch&) = delete;

  // Queues the asset's record; the caller that fills the batch sends it. Safe to call from
  // several threads at once.
  void Add(Asset asset, std::string_view orgID);
  // Sends what is still queued, then the second attempts still queued. Called once, after the
  // last Add.
  void Finish();

  // Records written (by the first or the second attempt) and records lost (both failed).
  std::int64_t Written() const { return written_.load(); }
  std::int64_t Failed() const { return failed_.load(); }

 private:
  // Sends one batch; `retry` tells second attempts from first ones.
  void send(std::vector<larkspur::SObject> records, bool retry);
  // Queues the records for a second attempt, sending a batch of them when full.
  void retryLater(std::vector<larkspur::SObject> records);
  // Takes `queue` when it holds at least `atLeast` records (1: whatever is there).
  std::vector<larkspur::SObject> take(std::vector<larkspur::SObject>& queue, std::size_t atLeast);

  const std::size_t size_;
  std::mutex mu_;
  std::vector<larkspur::SObject> open_;
  std::vector<larkspur::SObject> retries_;
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> failed_{0};
};

}  // namespace salesforce
