#include "run/mode.hpp"
#include "larkspur/force.hpp"
#include "platform/stop.hpp"
#include "run/runState.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/log.hpp"
#include "salesforce/assetWriter.hpp"

namespace brindlesync {

namespace {

// One upsert per asset, as it comes; none once the run is asked to stop.
class SingleUpserts final : public AssetSink {
 public:
  explicit SingleUpserts(const RunContext& run)
      : run_(run),
        writer_(run.Cli.get(), salesforce::WritePolicy::OneAtATime(), run.state.assetWrites) {}
  void Add(salesforce::Asset asset, const std::string& orgID,
           const salesforce::HeldAsset* held) override {
    if (run_.stop->Requested()) return;
    writer_.Add(std::move(asset), orgID, held);
  }

 private:
  const RunContext& run_;
  salesforce::AssetWriter writer_;
};

// The shared batch; once the run is asked to stop, full requests wait for Finish.
class BatchedUpserts final : public AssetSink {
 public:
  BatchedUpserts(const RunContext& run, std::size_t size)
      : batch_(run.Cli.get(), salesforce::WritePolicy::Fleet(size), run.state.assetWrites, run.stop,
               run.transport.recordRetryWait) {}
  void Add(salesforce::Asset asset, const std::string& orgID,
           const salesforce::HeldAsset* held) override {
    batch_.Add(std::move(asset), orgID, held);
  }
  void Finish() override { batch_.Finish(); }

 private:
  salesforce::AssetWriter batch_;
};

class ContactQueries final : public ContactSource {
 public:
  explicit ContactQueries(larkspur::Client& Cli) : Cli_(Cli) {}
  salesforce::ContactRead For(const std::string& accountID) override {
    return salesforce::GetContacts(Cli_, accountID);
  }

 private:
  larkspur::Client& Cli_;
};

// The answer of the one query for all accounts; when it failed, each account's own query.
class AllContacts final : public ContactSource {
 public:
  explicit AllContacts(larkspur::Client& Cli) : Cli_(Cli), all_(salesforce::GetAllContacts(Cli)) {
    if (!all_) {
      platform::Log().Warn(
          "The contacts of all accounts could not be read at once: each "
          "account's contacts are read on their own");
    }
  }
  salesforce::ContactRead For(const std::string& accountID) override {
    if (!all_) return salesforce::GetContacts(Cli_, accountID);
    auto it = all_->find(accountID);
    return {it != all_->end() ? it->second : std::map<std::string, salesforce::Contact>{}, true};
  }

 private:
  larkspur::Client& Cli_;
  const std::optional<std::map<std::string, std::map<std::string, salesforce::Contact>>> all_;
};

// What a failed read of the assets leaves: every asset written, and (with retirements on) no
// computer of the account retired, as a failed query of the assets in service leaves it.
std::string heldUnreadTail(const RunContext& run, bool all) {
  // Any of them may be one an operator excluded: none is written.
  std::string tail = run.settings.Run.HonourExclusions
                         ? (all ? "no asset is written (HONOUR_EXCLUSIONS)"
                                : "none of them is written (HONOUR_EXCLUSIONS)")
                         : (all ? "every asset is written" : "all of them are written");
  if (run.settings.Run.Departures.retireMissingAssets) {
    tail += all ? " and no computer is retired in this run" : " and none is retired";
  }
  return tail;
}

salesforce::HeldFields fieldsRead(const RunContext& run) {
  return {run.settings.Run.Departures.retireMissingAssets, run.settings.Run.MatchBySerial,
          run.settings.Run.HonourExclusions};
}

// One query per account, sent when the account's assets are about to be written.
class HeldQueries final : public HeldAssetSource {
 public:
  explicit HeldQueries(const RunContext& run) : run_(run) {}
  std::shared_ptr<const salesforce::HeldAssets> For(const std::string& accountID) override {
    auto held = salesforce::ReadHeldAssets(
        *run_.Cli, salesforce::heldAssetsQuery(fieldsRead(run_), accountID));
    if (!held) {
      platform::Log().Warnf("The assets of '%v' could not be read (%v): %v", accountID,
                            held.error(), heldUnreadTail(run_, false));
      return nullptr;
    }
    return std::make_shared<const salesforce::HeldAssets>(std::move(*held));
  }

 private:
  const RunContext& run_;
};

// One query for every account, read before the first asset write.
class AllHeld final : public HeldAssetSource {
 public:
  explicit AllHeld(const RunContext& run) {
    auto held =
        salesforce::ReadHeldAssets(*run.Cli, salesforce::heldAssetsQuery(fieldsRead(run), {}));
    if (!held) {
      platform::Log().Warnf("The assets of all accounts could not be read at once (%v): %v",
                            held.error(), heldUnreadTail(run, true));
      return;
    }
    all_ = std::make_shared<const salesforce::HeldAssets>(std::move(*held));
  }
  std::shared_ptr<const salesforce::HeldAssets> For(const std::string&) override { return all_; }

 private:
  std::shared_ptr<const salesforce::HeldAssets> all_;
};

}  // namespace

RunMode chooseMode(const RunContext& run) {
  const std::size_t batchSize = run.settings.Salesforce.BatchSize;
  RunMode mode;
  mode.workers = std::max<std::size_t>(run.settings.Run.SyncConcurrency, 1);
  mode.fleet = fleetMode(run.settings);
  if (!mode.fleet) {
    mode.assets = std::make_unique<SingleUpserts>(run);
    mode.contacts = std::make_unique<ContactQueries>(*run.Cli);
  } else if (batchSize > 1) {
    mode.assets = std::make_unique<BatchedUpserts>(run, batchSize);
    mode.contacts = std::make_unique<AllContacts>(*run.Cli);
  } else {
    // Several accounts at once, one record per request: the batch still keeps one upsert per Id
    // and tells the record's own refusals from failures of the request.
    mode.assets = std::make_unique<BatchedUpserts>(run, 1);
    mode.contacts = std::make_unique<ContactQueries>(*run.Cli);
  }
  if (run.settings.Run.WriteChangesOnly || run.settings.Run.MatchBySerial ||
      run.settings.Run.HonourExclusions) {
    if (mode.fleet) {
      mode.held = std::make_unique<AllHeld>(run);
    } else {
      mode.held = std::make_unique<HeldQueries>(run);
    }
  }
  return mode;
}

}  // namespace brindlesync
