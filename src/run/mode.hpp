#pragma once

// How the run handles its accounts, chosen once from the settings: where the assets go (one
// upsert each, or the shared collection batch) and where each account's contacts come from (a
// query per account, or the answer of one query for all accounts read beforehand).

#include <cstddef>
#include <memory>
#include <string>

#include "run/run.hpp"
#include "salesforce/heldAssets.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/updateAssets.hpp"

namespace brindlesync {

// Where the assets of the run go.
class AssetSink {
 public:
  virtual ~AssetSink() = default;
  // Takes one asset of the account `orgID`; `held`, when given, is its record as the org held it
  // when the run read it. Safe to call from several threads at once.
  virtual void Add(salesforce::Asset asset, const std::string& orgID,
                   const salesforce::HeldAsset* held = nullptr) = 0;
  // Sends what is still queued; called once, after the last Add.
  virtual void Finish() {}
};

// Where each account's contacts come from.
class ContactSource {
 public:
  virtual ~ContactSource() = default;
  // The active contacts of the account, keyed by Id, and whether they were read whole. Safe to
  // call from several threads at once.
  virtual salesforce::ContactRead For(const std::string& accountID) = 0;
};

// The assets as the org holds them, read before they are written (WRITE_CHANGES_ONLY).
class HeldAssetSource {
 public:
  virtual ~HeldAssetSource() = default;
  // The records to compare the account's assets with (in fleet mode, every account's records),
  // or nothing when they could not be read: the account's assets are then all written, and a
  // warning said why. Safe to call from several threads at once.
  virtual std::shared_ptr<const salesforce::HeldAssets> For(const std::string& accountID) = 0;
};

struct RunMode {
  std::size_t workers = 1;  // accounts in progress at once
  bool fleet = false;       // a failed listing ends the run only once the work under way is done
  std::unique_ptr<AssetSink> assets;
  std::unique_ptr<ContactSource> contacts;
  // With WRITE_CHANGES_ONLY: where the assets as the org holds them come from; else none.
  std::unique_ptr<HeldAssetSource> held;
};

// One at a time (both scale settings at 1): one upsert per asset, one contact query per account,
// one account in progress. Otherwise SYNC_CONCURRENCY accounts at once and, with a batch size
// above 1, the collection batch fed by every account and the contacts of all accounts read now,
// with one query (each account's own query when that one fails). Everything goes through the
// run's Salesforce session; the asset writes are counted in its state. Upserts stop on the run's
// stop; the batch keeps what is queued until the run lets it go, and tries a record refused for
// a passing reason again after the transport's wait (TransportStack::recordRetryWait). With
// WRITE_CHANGES_ONLY the assets as the org holds them are read with one query per account one at
// a time, with one query for all accounts (read now) in fleet mode.
RunMode chooseMode(const RunContext& run);

}  // namespace brindlesync
