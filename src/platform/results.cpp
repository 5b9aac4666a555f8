/*
 * Keeps, under one mutex, counts of failed and held writes with their reasons and, once record
 * keeping is on, the latest result for each kind and Id. Deciding on a write puts in a not_sent
 * placeholder that settling replaces; an error is first mapped to an outcome and then settled the
 * same way. The counts grow with each failed or held settling while the map has one entry per key,
 * so a record failing twice counts twice but is listed once.
 */
#include "platform/results.hpp"

#include <algorithm>

namespace platform {

std::string_view RecordOutcomeName(RecordOutcome outcome) {
  switch (outcome) {
    case RecordOutcome::ok:
      return "ok";
    case RecordOutcome::ok_without_contact:
      return "ok_without_contact";
    case RecordOutcome::failed:
      return "failed";
    case RecordOutcome::unchanged:
      return "unchanged";
    case RecordOutcome::excluded:
      return "excluded";
    case RecordOutcome::held:
      return "held";
    case RecordOutcome::not_sent:
      return "not_sent";
  }
  // Reached only by a value outside the enumerators.
  return "failed";
}

RecordOutcome FailureOutcome(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::Budget:
      return RecordOutcome::held;
    case ErrorKind::Stopped:
      return RecordOutcome::not_sent;
    default:
      return RecordOutcome::failed;
  }
}

void ResultLog::Decided(std::string_view service, std::string_view kind, std::string_view id) {
  // Read without the lock, which relies on the flag being set before any task writes.
  if (!keep_) return;
  MutexLock lock(mu_);
  // A record settled already (the same Id written again) keeps its result until it is settled
  // anew.
  records_.try_emplace(Key(kind, id), RecordResult{std::string(service),
                                                   std::string(kind),
                                                   std::string(id),
                                                   RecordOutcome::not_sent,
                                                   {},
                                                   {}});
}

void ResultLog::Settled(std::string_view service, std::string_view kind, std::string_view id,
                        RecordOutcome result, std::string reason, std::string message) {
  MutexLock lock(mu_);
  // Counted ahead of the keep_ check, so the report has its figures even without kept records, and
  // before the reason is moved from below.
  if (result == RecordOutcome::failed || result == RecordOutcome::held) {
    ++(result == RecordOutcome::failed ? failed_ : held_);
    ++reasons_[reason];
  }
  if (!keep_) return;
  records_.insert_or_assign(
      Key(kind, id), RecordResult{std::string(service), std::string(kind), std::string(id), result,
                                  std::move(reason), std::move(message)});
}

void ResultLog::Failed(std::string_view service, std::string_view kind, std::string_view id,
                       const Error& error) {
  Settled(service, kind, id, FailureOutcome(error), error.Reason(), error.Text());
}

std::vector<RecordResult> ResultLog::Records(std::string_view endReason) const {
  MutexLock lock(mu_);
  std::vector<RecordResult> out;
  out.reserve(records_.size());
  for (const auto& [key, record] : records_) {
    out.push_back(record);
    // Decided, never settled: the run ended before it.
    if (record.result == RecordOutcome::not_sent && record.reason.empty()) {
      // Only the copy is filled in; a not_sent record settled with a reason keeps its own.
      out.back().reason = std::string(endReason);
      out.back().message = "the run ended before this write was sent";
    }
  }
  return out;
}

std::int64_t ResultLog::FailedCount() const {
  MutexLock lock(mu_);
  return failed_;
}

std::int64_t ResultLog::HeldCount() const {
  MutexLock lock(mu_);
  return held_;
}

std::vector<std::pair<std::string, std::int64_t>> ResultLog::TopReasons(std::size_t n) const {
  std::vector<std::pair<std::string, std::int64_t>> out;
  {
    MutexLock lock(mu_);
    out.assign(reasons_.begin(), reasons_.end());
  }
  // The map yields the reasons in name order and a stable sort keeps it among equal counts: a=2,
  // b=5, c=2 with n=2 gives b=5, a=2.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace platform
