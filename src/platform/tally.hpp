#pragma once

// Outcomes of one kind of write over a run, counted from whichever tasks write; with a result
// log attached, each record's outcome is kept there too, under the tally's service and kind, so
// that the counts and the records come from the same calls.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/results.hpp"

namespace platform {

struct Tally {
  std::atomic<std::int64_t> ok{0};
  std::atomic<std::int64_t> failed{0};
  // Not written: the record already held what the write would send.
  std::atomic<std::int64_t> unchanged{0};

  Tally() = default;
  // Keeping each record's outcome in `log` under `service` and `kind`.
  Tally(std::string_view service, std::string_view kind, ResultLog* log)
      : log_(log), service_(service), kind_(kind) {}
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  // The same log, service and kind as `other`: a tally that counts part of its writes.
  void AttachLike(const Tally& other) {
    log_ = other.log_;
    service_ = other.service_;
    kind_ = other.kind_;
  }
  ResultLog* log() const { return log_; }
  std::string_view service() const { return service_; }
  std::string_view kind() const { return kind_; }

  // The run decided to write the record `id`.
  void Decide(std::string_view id) {
    if (log_ != nullptr) log_->Decided(service_, kind_, id);
  }
  // The record was written.
  void Written(std::string_view id, RecordOutcome outcome = RecordOutcome::ok) {
    ++ok;
    Keep(id, outcome);
  }
  // The record was not written, for `error`.
  void NotWritten(std::string_view id, const Error& error) {
    ++failed;
    if (log_ != nullptr) log_->Failed(service_, kind_, id, error);
  }
  // Either, as `result` says.
  template <class T>
  void Settle(std::string_view id, const T& result) {
    if (result) {
      Written(id);
    } else {
      NotWritten(id, result.error());
    }
  }
  // Not sent: the record already held what the write would send.
  void Unchanged(std::string_view id) {
    ++unchanged;
    Keep(id, RecordOutcome::unchanged);
  }
  // Kept back before it was tried (a guard); counted nowhere else.
  void Held(std::string_view id, std::string reason, std::string message) {
    if (log_ != nullptr) {
      log_->Settled(service_, kind_, id, RecordOutcome::held, std::move(reason),
                    std::move(message));
    }
  }

 protected:
  void Keep(std::string_view id, RecordOutcome outcome) {
    if (log_ != nullptr) log_->Settled(service_, kind_, id, outcome);
  }

 private:
  ResultLog* log_ = nullptr;
  std::string_view service_;
  std::string_view kind_;
};

}  // namespace platform
