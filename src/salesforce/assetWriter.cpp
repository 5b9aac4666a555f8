#include "salesforce/assetWriter.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "larkspur/collections.hpp"
#include "platform/log.hpp"

namespace salesforce {

namespace {

// A record's result in a well-formed answer: refused for a passing reason only when every error
// it got is one; with any other error too, a retry as it was would be refused again.
TryOutcome outcomeOf(const larkspur::CollectionResult& result) {
  if (result.Success) return TryOutcome::written;
  const bool passing =
      !result.Errors.empty() && std::all_of(result.Errors.begin(), result.Errors.end(),
                                            [](const larkspur::CollectionError& e) {
                                              return transientRecordError(e.StatusCode);
                                            });
  return passing ? TryOutcome::transient : TryOutcome::refused;
}

// The error of a record that cannot be sent: a record without an external Id.
platform::Error missingFields() { return platform::Error("required fields are missing"); }

}  // namespace

bool transientRecordError(std::string_view code) {
  return std::find(std::begin(TransientRecordErrors), std::end(TransientRecordErrors), code) !=
         std::end(TransientRecordErrors);
}

AssetWriter::AssetWriter(larkspur::Client* client, WritePolicy policy, AssetTally& writes,
                         std::shared_ptr<const platform::StopSignal> stop, RetryWait retryWait)
    : client_(client),
      policy_(policy),
      size_(std::max<std::size_t>(policy.size, 1)),
      writes_(writes),
      stop_(std::move(stop)),
      retryWait_(std::move(retryWait)) {}

void AssetWriter::Add(Asset asset, std::string_view orgID, const HeldAsset* held) {
  std::string id = asset.ID;
  Entry entry{assetOf(std::move(asset), orgID), std::move(id), std::string(orgID)};
  entry.unchanged = held != nullptr && holdsAlready(*held, entry.record);
  queue(std::move(entry));
  sendReady(false);
}

void AssetWriter::Add(AssetRecord record) {
  std::string id = record.ExternalID;
  queue(Entry{std::move(record), std::move(id), {}});
  sendReady(false);
}

void AssetWriter::queue(Entry added) {
  platform::MutexLock lock(mu_);
  if (policy_.oneRecordPerID) {
    auto [owner, first] = owner_.try_emplace(added.id, added.orgID);
    if (!first && !added.id.empty()) {
      const bool later = added.orgID > owner->second;
      platform::Log().Warnf(
          "Agent '%v' is listed under the accounts '%v' and '%v': only the record of '%v' is "
          "written",
          added.id, later ? owner->second : added.orgID, later ? added.orgID : owner->second,
          later ? added.orgID : owner->second);
      if (!later) return;
      owner->second = added.orgID;
      // The earlier account's record may be written already: this one goes whatever was read.
      added.unchanged = false;
      auto queued = std::find_if(queue_.begin(), queue_.end(),
                                 [&](const Entry& e) { return e.id == added.id; });
      if (queued != queue_.end()) {
        *queued = std::move(added);
        return;
      }
    }
  }
  if (added.unchanged) {
    writes_.Unchanged(added.id);
    return;
  }
  writes_.Decide(added.id);
  queue_.push_back(std::move(added));
}

void AssetWriter::Finish() { sendReady(true); }

std::vector<AssetWriter::Entry> AssetWriter::takeLocked(bool all) {
  std::vector<Entry> batch;
  if (queue_.empty() || (!all && queue_.size() < size_)) return batch;
  // A stopping run sends what is queued once, at its end: a request now would be refused.
  if (!all && stop_ && stop_->RefusesRequests()) return batch;
  std::vector<Entry> rest;
  for (Entry& e : queue_) {
    // A record of the same Id still on its way waits for its outcome: the later one must land
    // last.
    if (batch.size() < size_ && !inFlight_.count(e.id)) {
      if (!e.id.empty()) inFlight_.insert(e.id);
      batch.push_back(std::move(e));
    } else {
      rest.push_back(std::move(e));
    }
  }
  queue_ = std::move(rest);
  return batch;
}

void AssetWriter::sendReady(bool all) {
  for (;;) {
    std::vector<Entry> batch;
    {
      platform::MutexLock lock(mu_);
      batch = takeLocked(all);
    }
    if (batch.empty()) return;
    const std::vector<TryOutcome> outcomes = trySend(batch);
    retryLater(settle(batch, outcomes));
  }
}

bool AssetWriter::sendable(const Entry& e) const { return client_ != nullptr && !e.id.empty(); }

bool AssetWriter::secondTryAfter(TryOutcome outcome) const {
  switch (policy_.withoutContact) {
    case WritePolicy::WithoutContact::never:
      return false;
    case WritePolicy::WithoutContact::afterRefusal:
      return outcome == TryOutcome::refused;
    case WritePolicy::WithoutContact::afterAnyFailure:
      return outcome != TryOutcome::written;
  }
  return false;
}

std::vector<TryOutcome> AssetWriter::trySend(std::vector<Entry>& batch) {
  if (size_ > 1) return tryCollection(batch);
  std::vector<TryOutcome> outcomes;
  for (Entry& e : batch) {
    if (!sendable(e)) {
      platform::Plain().Print("[larkspur]", "required fields are missing");
      e.error = missingFields();
      outcomes.push_back(TryOutcome::refused);
    } else {
      larkspur::SObject record = toSObject(e.record);
      outcomes.push_back(upsertOne(*client_, record, policy_.kind, &e.error));
    }
  }
  return outcomes;
}

std::vector<TryOutcome> AssetWriter::tryCollection(std::vector<Entry>& batch) {
  std::vector<TryOutcome> outcomes(batch.size(), TryOutcome::refused);
  std::vector<larkspur::SObject> records;
  std::vector<std::size_t> sent;  // index in `batch` of each record sent
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!sendable(batch[i])) {
      platform::Plain().Print("[larkspur]", "required fields are missing");
      batch[i].error = missingFields();
      continue;
    }
    records.push_back(toSObject(batch[i].record));
    sent.push_back(i);
  }
  if (records.empty()) return outcomes;
  auto results = larkspur::UpsertCollection(*client_, AssetObject, AssetExternalIDField, records,
                                            false, policy_.kind);
  for (std::size_t k = 0; k < sent.size(); ++k) {
    const std::size_t i = sent[k];
    if (!results) {
      outcomes[i] = TryOutcome::failed;
      batch[i].error = results.error();
    } else {
      outcomes[i] = outcomeOf((*results)[k]);
      if (outcomes[i] != TryOutcome::written) batch[i].error = larkspur::RecordError((*results)[k]);
    }
  }
  return outcomes;
}

bool AssetWriter::superseded(const Entry& e) const {
  auto owner = owner_.find(e.id);
  return owner != owner_.end() && owner->second != e.orgID;
}

std::vector<AssetWriter::Entry> AssetWriter::settle(std::vector<Entry>& batch,
                                                    const std::vector<TryOutcome>& outcomes) {
  std::vector<Entry> again;
  platform::MutexLock lock(mu_);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    Entry& e = batch[i];
    // One account at a time, a passing refusal is a failure like any other (as specified).
    if (outcomes[i] == TryOutcome::transient &&
        policy_.withoutContact != WritePolicy::WithoutContact::afterAnyFailure) {
      // Still in flight: a later account's record of the same Id waits until this one is settled.
      again.push_back(std::move(e));
      continue;
    }
    inFlight_.erase(e.id);
    if (outcomes[i] == TryOutcome::written) {
      if (e.secondTry) {
        writes_.WrittenWithoutContact(e.id);
      } else {
        writes_.Written(e.id);
      }
      continue;
    }
    if (secondTryAfter(outcomes[i]) && !e.secondTry && !superseded(e)) {
      // Without the link the computer is still recorded, as a single upsert does.
      e.record.Contact.clear();
      e.secondTry = true;
      queue_.push_back(std::move(e));
      continue;
    }
    if (superseded(e)) continue;  // the later account's record stands for it
    fail(e);
  }
  return again;
}

void AssetWriter::retryLater(std::vector<Entry> again) {
  if (again.empty()) return;
  // One wait for the records of one request, as for a request retried: the longest they are due.
  int retry = -1;
  for (const Entry& e : again) {
    if (e.retries < MaxRecordRetries) retry = std::max(retry, e.retries);
  }
  const bool waited = retry >= 0 && retryWait_ && retryWait_(retry);
  platform::MutexLock lock(mu_);
  for (Entry& e : again) {
    inFlight_.erase(e.id);
    if (superseded(e)) continue;
    if (waited && e.retries < MaxRecordRetries) {
      // As it was: the contact it carried (or, for a second attempt, the one it no longer
      // carries) is kept.
      ++e.retries;
      queue_.push_back(std::move(e));
      continue;
    }
    // The retries are spent: the record fails, and a link an earlier run wrote stays as it is.
    fail(e);
  }
}

void AssetWriter::fail(const Entry& e) {
  writes_.NotWritten(e.id, e.error.value_or(platform::Error("the record was not written")));
}

TryOutcome upsertOne(larkspur::Client& client, larkspur::SObject& record, std::string_view kind,
                     std::optional<platform::Error>* why) {
  const platform::LogSubjectScope subject("salesforce", kind, record.ExternalID());
  auto upserted = record.TryUpsert(&client, kind);
  if (upserted) return TryOutcome::written;
  const larkspur::Error& err = upserted.error();
  if (why != nullptr) *why = err;
  if (const platform::Refusal* refusal = err.refusal()) {
    const long code = refusal->status;
    // A 2xx answer without success is the record's own refusal.
    if (code == 0) return TryOutcome::refused;
    if (code >= 400 && code <= 499 && code != 401 && code != 408 && code != 429) {
      return transientRecordError(refusal->code) ? TryOutcome::transient : TryOutcome::refused;
    }
  }
  return TryOutcome::failed;
}

}  // namespace salesforce
