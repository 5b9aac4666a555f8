#pragma once

// The run report: what the run saw and how long it took, and the classic message that shows it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notifs/teams.hpp"
#include "platform/clock.hpp"

namespace notifs {

// A point in time of the run: the wall-clock time, shown in the local zone, and a monotonic
// reading, from which the run's duration is measured (the wall clock may be set meanwhile).
struct Timestamp {
  std::chrono::system_clock::time_point Wall{};
  std::chrono::steady_clock::time_point Monotonic{};

  static Timestamp Now(const platform::Clock& clock = platform::DefaultClock());
};

// Writes of the run that failed, by kind.
struct FailedWrites {
  std::int64_t Organizations = 0;
  std::int64_t Users = 0;
  std::int64_t Assets = 0;
};

// One kind of departure of the run (computers retired, users disabled), shown by the Workflows
// card only, and only when the run was asked for that kind.
struct DepartureCounts {
  bool Shown = false;
  std::int64_t Done = 0;    // written
  std::int64_t Failed = 0;  // refused or not sent
  std::int64_t Held = 0;    // accounts held back by a guard or a read that failed
};

// Computers known again by their serial (MATCH_BY_SERIAL), shown by the Workflows card only.
struct SerialCounts {
  std::int64_t Rekeyed = 0;     // records taken over by a re-imaged computer's new agent
  std::int64_t Linked = 0;      // records linked to their successor's (alone or retired)
  std::int64_t Failed = 0;      // re-keys and links that failed
  std::int64_t Duplicates = 0;  // serials shared, for which nothing was decided
};

struct Report {
  std::string AppName;
  std::string Name;                  // REPORT_NAME: the tenant's name; empty: none
  std::int64_t CountOnExternal = 0;  // RMM agents seen over all accounts
  Timestamp BeginDate;
  Timestamp EndDate;
  FailedWrites Failed;  // shown by the Workflows card only
  // WRITE_CHANGES_ONLY: the writes left unsent, the record already holding what they would send;
  // shown by the Workflows card only.
  std::optional<FailedWrites> Unchanged;
  std::optional<SerialCounts> Serials;
  DepartureCounts Retired;
  DepartureCounts Disabled;
  // Writes of every kind that failed, and that were held back (a guard, the API allowance), with
  // the most frequent reasons given for them (at most three, the most frequent first): shown by
  // the Workflows card only, when there is any.
  // HONOUR_EXCLUSIONS: the accounts left out and the asset records left alone; shown by the
  // Workflows card only.
  struct ExcludedCounts {
    std::int64_t Accounts = 0;
    std::int64_t Assets = 0;
  };
  std::optional<ExcludedCounts> Excluded;
  std::int64_t WritesFailed = 0;
  std::int64_t WritesHeld = 0;
  std::vector<std::pair<std::string, std::int64_t>> TopReasons;
  // A fatal event happened under the level disable, which neither printed it nor ended the run:
  // the run failed, and the Workflows card says so.
  bool FatalEvent = false;
};

// "3 en échec, 2 retenues": the writes that failed and those held back.
std::string failedAndHeldText(std::int64_t failed, std::int64_t held);
// "salesforce:FIELD_CUSTOM_VALIDATION_EXCEPTION (3), http:500 (1)".
std::string reasonsText(const std::vector<std::pair<std::string, std::int64_t>>& reasons);

// "Résumé pour la tâche brindlesync", and " (<name>)" after it when the report has a name.
std::string reportTitle(const Report& report);

// "1 organisation, 3 utilisateurs, 2 équipements": the kinds with failures, in that order;
// empty when nothing failed.
std::string failedWritesText(const FailedWrites& failed);

// "0"; "2 utilisateurs, 2480 équipements": the writes left unsent by kind, the kinds with none
// left out.
std::string unchangedText(const FailedWrites& unchanged);

// "2 repris, 1 lié", with ", 1 en échec" and ", 1 en double" when there are any.
std::string serialText(const SerialCounts& counts);

// "3", "3, 1 en échec, 2 comptes retenus": what was done, then the failures and the accounts
// held back when there are any.
std::string departureText(const DepartureCounts& counts);

// A signed duration as text: "0s"; "999ns"; "12.3µs" (up to 3 decimals); "850.25ms" (up to 6);
// from one second on "1h2m3.5s", "2m0s", "45.123456789s" (hours only from one whole hour, never
// gathered into days; minutes from one whole minute). Trailing zeros of the decimals are
// dropped; a negative duration has a leading "-".
std::string FormatDuration(std::chrono::nanoseconds d);

// What both forms of the message show of the run's time: its start and end in the local zone
// and its duration.
struct ReportTimes {
  std::string Begin;
  std::string End;
  std::string Duration;
};
ReportTimes timesOf(const Report& report);

// The title and HTML text of the report's message.
MsftTeamsMessage reportMessage(const Report& report);

}  // namespace notifs
