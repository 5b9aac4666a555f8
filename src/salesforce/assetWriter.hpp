#pragma once

// The one path of every asset write: the upserts of listed computers, one account at a time or
// at fleet scale, and the retirements. Records fill one queue, which goes out in requests of at
// most `size` records (the sObject Collections upsert; with a size of 1 the single upsert), when
// full and at the end. What follows a failure is the writer's policy (WritePolicy), written here
// once:
//
// - One account at a time (as the run always did): whatever the first attempt's failure, one more
//   attempt is made at once with an empty Contact__c.
// - Fleet mode: a record that the service refuses on its own (a failure in a well-formed answer)
//   is sent once more with an empty Contact__c; those second attempts are queued too.
// - A record refused for a reason Salesforce documents as passing (another process held its
//   lock) is no refusal of the record: it is queued again as it was, contact included, for a
//   later request, after the wait and within the retries a failed request gets; when they run
//   out it fails.
// - A request that fails as a whole (after the transport's retries) fails each of its records:
//   none is sent again without its contact, since a fault of the network or of the service says
//   nothing about the record.
// - The same external Id queued by two accounts is one record: the one of the account that comes
//   later in the account list (the greater Id), as a run one account at a time leaves it. A
//   warning names the Id and both accounts.
// - A retirement is never sent again: it lands, or waits for the next run.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "larkspur/force.hpp"
#include "larkspur/sobject.hpp"
#include "platform/mutex.hpp"
#include "platform/stop.hpp"
#include "platform/thread_annotations.hpp"
#include "salesforce/heldAssets.hpp"
#include "salesforce/updateAssets.hpp"

namespace salesforce {

// What one try of one record came to.
enum class TryOutcome {
  written,
  refused,    // refused for itself: its second attempt goes without the contact
  transient,  // refused for a passing reason: tried again as it was, later
  failed,     // failed with its whole request: it is not tried again
};

// The per-record error codes that Salesforce documents as passing, for which its advice is to
// send the same record again: UNABLE_TO_LOCK_ROW (another transaction held the record's lock for
// longer than the 10 s Salesforce waits for it, or a deadlock).
inline constexpr std::string_view TransientRecordErrors[] = {"UNABLE_TO_LOCK_ROW"};
bool transientRecordError(std::string_view code);

// Tries of a record again after a transient refusal, as many as a failed request gets.
inline constexpr int MaxRecordRetries = 3;

// What follows a failure, and how the writes describe themselves.
struct WritePolicy {
  // When a record is sent once more, at once, with an empty Contact__c.
  enum class WithoutContact { never, afterRefusal, afterAnyFailure };

  std::size_t size = 1;  // records per request: 1 the single upsert, more a collection
  WithoutContact withoutContact = WithoutContact::afterRefusal;
  // The same external Id from two accounts is one record (fleet mode, where accounts interleave).
  bool oneRecordPerID = true;
  std::string_view kind = AssetWriteKind;  // the writes' kind, for the transport's layers

  // One account at a time, as specified: single upserts, the second attempt after any failure.
  static WritePolicy OneAtATime() {
    return {1, WithoutContact::afterAnyFailure, false, AssetWriteKind};
  }
  // Fleet mode: `size` records a request, the second attempt after the record's own refusal.
  static WritePolicy Fleet(std::size_t size) {
    return {size, WithoutContact::afterRefusal, true, AssetWriteKind};
  }
  // Retirements: `size` records a request, never sent again.
  static WritePolicy Retirements(std::size_t size) {
    return {size, WithoutContact::never, false, RetirementWriteKind};
  }
};

class AssetWriter {
 public:
  // Waits before retry number `retry` (0 to MaxRecordRetries - 1) of records refused for a
  // passing reason, as before a retry of a failed request; false when none may follow (budget
  // spent, a stop).
  using RetryWait = std::function<bool(int retry)>;

  // `client`: the session every request goes through, which outlives the writer; without one,
  // each record is refused unsent, as the single upsert refuses it. `policy.size`: records per
  // request, 1 to larkspur::MaxCollectionRecords. What comes of each record is counted in
  // `writes`. While `stop` refuses requests, full requests stay queued for Finish. Without
  // `retryWait`, a record refused for a passing reason fails at once (or, with the policy's
  // WithoutContact::afterAnyFailure, is sent once more without its contact).
  AssetWriter(larkspur::Client* client, WritePolicy policy, AssetTally& writes,
              std::shared_ptr<const platform::StopSignal> stop = nullptr,
              RetryWait retryWait = nullptr);
  AssetWriter(const AssetWriter&) = delete;
  AssetWriter& operator=(const AssetWriter&) = delete;

  // Queues the asset's record for the account `orgID`; the caller that fills a request sends it.
  // With `held`, the record as the org held it when the run read it: when it already holds what
  // the write would send, nothing is queued and the asset counts as unchanged, unless another
  // account's record of the same Id was queued in this run (the org may no longer hold what was
  // read). Safe to call from several threads at once.
  void Add(Asset asset, std::string_view orgID, const HeldAsset* held = nullptr);
  // Queues a record as it is (a retirement).
  void Add(AssetRecord record);
  // Sends everything still queued, second attempts included. Called once no Add can come.
  void Finish();

 private:
  struct Entry {
    AssetRecord record;
    std::string id;     // the external Id
    std::string orgID;  // the account it was listed under
    bool secondTry = false;
    int retries = 0;                         // sent again after transient refusals so far
    bool unchanged = false;                  // the org held what it would send when the run read it
    std::optional<platform::Error> error{};  // why its latest try did not land
  };

  // Takes at most size_ records whose Id is not in flight, when a request is full (or, with
  // `all`, whatever is queued); the records taken are in flight until settled.
  std::vector<Entry> takeLocked(bool all) REQUIRES(mu_);
  // Sends requests for as long as there are some to send.
  void sendReady(bool all);
  std::vector<TryOutcome> trySend(std::vector<Entry>& batch);
  std::vector<TryOutcome> tryCollection(std::vector<Entry>& batch);
  // Counts each outcome and queues the second attempts; gives the records to try again as they
  // were, still in flight.
  std::vector<Entry> settle(std::vector<Entry>& batch, const std::vector<TryOutcome>& outcomes)
      EXCLUDES(mu_);
  // After the wait, queues them again, or fails them when no retry may follow.
  void retryLater(std::vector<Entry> again) EXCLUDES(mu_);
  // Whether a later account's record of the same Id stands for this one.
  bool superseded(const Entry& e) const REQUIRES(mu_);
  bool sendable(const Entry& e) const;
  // Counts the record as not written, for its latest error.
  void fail(const Entry& e);

  // Queues `added`, or, from an account earlier than the one whose record of the Id stands, not.
  void queue(Entry added);
  // Whether the try's outcome sends the record once more without its contact.
  bool secondTryAfter(TryOutcome outcome) const;

  larkspur::Client* const client_;
  const WritePolicy policy_;
  const std::size_t size_;
  AssetTally& writes_;
  const std::shared_ptr<const platform::StopSignal> stop_;
  const RetryWait retryWait_;
  platform::Mutex mu_;
  std::vector<Entry> queue_ GUARDED_BY(mu_);
  // External Id -> the account whose record stands.
  std::map<std::string, std::string> owner_ GUARDED_BY(mu_);
  std::set<std::string> inFlight_ GUARDED_BY(mu_);
};

// One try of one record with the single upsert, sorted as the batch sorts outcomes: a 2xx
// answer without success or a refusal of the record (4xx other than 401, 408 and 429) is the
// record's own, unless its error code is one of TransientRecordErrors; anything else failed the
// request.
// `why`, when given, receives the error of a try that did not land.
TryOutcome upsertOne(larkspur::Client& client, larkspur::SObject& record,
                     std::string_view kind = AssetWriteKind,
                     std::optional<platform::Error>* why = nullptr);

}  // namespace salesforce
