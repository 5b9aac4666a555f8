#include "mode.hpp"

#include <optional>
#include <utility>

#include "platform/log.hpp"
#include "salesforce/upsertBatch.hpp"

namespace brindlesync {

namespace {

// One upsert per asset, as it comes; none once the run is asked to stop.
class singleUpserts final : public assetSink {
 public:
  explicit singleUpserts(std::shared_ptr<const platform::StopSignal> stop)
      : stop_(std::move(stop)) {}
  void Add(salesforce::Asset asset, const std::string& orgID) override {
    if (stop_ && stop_->Requested()) return;
    salesforce::UpsertAsset(std::move(asset), orgID);
  }

 private:
  std::shared_ptr<const platform::StopSignal> stop_;
};

// The shared batch; once the run is asked to stop, full requests wait for Finish.
class batchedUpserts final : public assetSink {
 public:
  batchedUpserts(std::shared_ptr<larkspur::Client> client, std::size_t size,
                 std::shared_ptr<const platform::StopSignal> stop,
                 salesforce::AssetBatch::RetryWait retryWait)
      : batch_(std::move(client), size, std::move(stop), std::move(retryWait)) {}
  void Add(salesforce::Asset asset, const std::string& orgID) override {
    batch_.Add(std::move(asset), orgID);
  }
  void Finish() override { batch_.Finish(); }

 private:
  salesforce::AssetBatch batch_;
};

class contactQueries final : public contactSource {
 public:
  salesforce::contactRead For(const std::string& accountID) override {
    return salesforce::ReadContacts(accountID);
  }
};

// The answer of the one query for all accounts; when it failed, each account's own query.
class allContacts final : public contactSource {
 public:
  allContacts() : all_(salesforce::GetAllContacts()) {
    if (!all_) {
      platform::Log().Warn(
          "The contacts of all accounts could not be read at once: each "
          "account's contacts are read on their own");
    }
  }
  salesforce::contactRead For(const std::string& accountID) override {
    if (!all_) return salesforce::ReadContacts(accountID);
    auto it = all_->find(accountID);
    return {it != all_->end() ? it->second : std::map<std::string, salesforce::Contact>{}, true};
  }

 private:
  const std::optional<std::map<std::string, std::map<std::string, salesforce::Contact>>> all_;
};

}  // namespace

runMode chooseMode(std::size_t concurrency, std::size_t batchSize,
                   std::shared_ptr<larkspur::Client> client,
                   std::shared_ptr<const platform::StopSignal> stop,
                   std::function<bool(int retry)> recordRetryWait) {
  runMode mode;
  mode.workers = concurrency < 1 ? 1 : concurrency;
  mode.fleet = concurrency > 1 || batchSize > 1;
  if (!mode.fleet) {
    mode.assets = std::make_unique<singleUpserts>(std::move(stop));
    mode.contacts = std::make_unique<contactQueries>();
  } else if (batchSize > 1) {
    mode.assets = std::make_unique<batchedUpserts>(std::move(client), batchSize, std::move(stop),
                                                   std::move(recordRetryWait));
    mode.contacts = std::make_unique<allContacts>();
  } else {
    // Several accounts at once, one record per request: the batch still keeps one upsert per Id
    // and tells the record's own refusals from failures of the request.
    mode.assets = std::make_unique<batchedUpserts>(std::move(client), 1, std::move(stop),
                                                   std::move(recordRetryWait));
    mode.contacts = std::make_unique<contactQueries>();
  }
  return mode;
}

}  // namespace brindlesync
