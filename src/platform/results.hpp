#pragma once

// What came of each record the run decided about: written, left as it was, refused, held back or
// never sent. Filled from whichever task settles a record, read at the run's end by the results
// file (RESULTS_FILE) and the report's most frequent reasons.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/mutex.hpp"
#include "platform/thread_annotations.hpp"

namespace platform {

enum class RecordOutcome { ok, ok_without_contact, failed, unchanged, excluded, held, not_sent };

// "ok", "ok_without_contact", "failed", "unchanged", "excluded", "held", "not_sent".
std::string_view RecordOutcomeName(RecordOutcome outcome);

// The outcome of a write that did not land, by its error: one the allowance reserve refused
// before it left is held, one refused because the run was stopping was never sent, any other
// failed.
RecordOutcome FailureOutcome(const Error& error);

struct RecordResult {
  std::string service;  // "rmm", "salesforce"
  std::string kind;     // as the plan names it: "organization", "user", "asset", ...
  std::string id;
  RecordOutcome result = RecordOutcome::ok;
  std::string reason;   // a stable token, when not ok: "salesforce:<errorCode>", "http:<status>"...
  std::string message;  // the text the log line carries
};

class ResultLog {
 public:
  // At first only the counts of the reasons are kept, for the report.
  ResultLog() = default;
  ResultLog(const ResultLog&) = delete;
  ResultLog& operator=(const ResultLog&) = delete;

  // From now on each record's result is kept too, for the results file. Called before any
  // task writes.
  void KeepRecords() { keep_ = true; }

  // The run decided to write the record: until settled it is a record the run never sent.
  void Decided(std::string_view service, std::string_view kind, std::string_view id);
  // The record's result; `reason` and `message` for a record not written.
  void Settled(std::string_view service, std::string_view kind, std::string_view id,
               RecordOutcome result, std::string reason = {}, std::string message = {});
  // A write that did not land, by its error (FailureOutcome, the error's reason and text).
  void Failed(std::string_view service, std::string_view kind, std::string_view id,
              const Error& error);

  // Every record, by kind then Id; those decided and never settled are not_sent, with
  // `endReason` ("stopped", "fatal").
  std::vector<RecordResult> Records(std::string_view endReason) const;
  // Writes that failed and writes held back.
  std::int64_t FailedCount() const;
  std::int64_t HeldCount() const;
  // The `n` reasons most often given for a failed or held write, with their counts, the most
  // frequent first (ties by name).
  std::vector<std::pair<std::string, std::int64_t>> TopReasons(std::size_t n) const;

 private:
  using Key = std::tuple<std::string, std::string>;  // kind, Id

  bool keep_ = false;
  mutable Mutex mu_;
  std::map<Key, RecordResult> records_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> reasons_ GUARDED_BY(mu_);
  std::int64_t failed_ GUARDED_BY(mu_) = 0;
  std::int64_t held_ GUARDED_BY(mu_) = 0;
};

}  // namespace platform
