#include "notifs/main.hpp"
#include "larkspur/force.hpp"
#include "platform/stop.hpp"
#include "run/loopEnds.hpp"
#include "run/main.hpp"
#include "run/runState.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/localtime.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "platform/progress.hpp"
#include "platform/url.hpp"
#include "run/accounts.hpp"
#include "run/departures.hpp"
#include "run/mode.hpp"
#include "run/plan.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/retireAssets.hpp"
#include "startup/init.hpp"

namespace brindlesync {

namespace {

// The dry run's plan, to its file or to standard output; a failure is one error line and makes
// the run a failed one. Standard output closed at the start is no place for it: the plan would
// be lost while the run said it went through.
void writeDryRunPlan(RunContext& run) {
  const TransportStack& transport = run.transport;
  const std::string& path = run.settings.Run.DryRunPlan;
  const auto kept = transport.recording
                        ? transport.recording->Kept()
                        : std::vector<platform::http::RecordingTransport::Recorded>{};
  std::optional<UnchangedCounts> unchanged;
  if (run.settings.Run.WriteChangesOnly) {
    unchanged = UnchangedCounts{run.state.organizationWrites.unchanged.load(),
                                run.state.userWrites.unchanged.load(),
                                run.state.assetWrites.unchanged.load()};
  }
  std::optional<ExcludedCounts> excluded;
  if (run.settings.Run.HonourExclusions) {
    excluded = ExcludedCounts{run.state.excludedAccounts.load(), run.state.excludedAssets.load()};
  }
  const std::string text =
      planText(planOf(kept), run.state.agentsSeen.load(), run.settings.Run.Departures.any(),
               unchanged, run.settings.Run.MatchBySerial, excluded);
  const bool lost = path == "-" && run.stdoutClosed;
  auto written = lost
                     ? tl::expected<void, platform::Error>(
                           tl::unexpect, platform::Error("standard output was closed at the start"))
                     : writePlan(path, text);
  if (written) return;
  run.state.planFailed = true;
  const std::string message = "Failed writing the dry run's plan : " + written.error().Text();
  platform::Log().Error(message);
  // The log lines go to standard output, which is /dev/null now: this one goes where it can be
  // read, on a line of its own after the progress bar's (whose line end went to /dev/null too).
  if (lost && platform::Log().Enabled(platform::Level::Error)) {
    platform::StderrOutput().Write("\n" +
                                   platform::Log().FormatLine(platform::Level::Error, message));
  }
}

// "default" (exactly so) and the empty text mean that no report is wanted.
bool teamsConfigured(const std::string& url) { return !url.empty() && url != "default"; }

// "2024-03-05": the local date of `t`, as a Date field takes it.
std::string dateOf(const notifs::Timestamp& t) {
  const platform::LocalTime local = platform::ToLocal(t.Wall);
  return fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
}

// After the last account, and only after a run that read its account list whole: an account
// missing from it could hold a computer or a contact that moved there.
void handleDepartures(const RunContext& run, const DepartureLedger& ledger,
                      const notifs::Timestamp& begin) {
  if (!run.settings.Run.Departures.any()) return;
  if (run.state.accountReadFailed.load()) {
    platform::Log().Warn(
        "Departures not decided: the account list was not read whole in this run; no computer "
        "is retired and no user disabled");
    return;
  }
  settleDepartures(run, ledger,
                   {fleetMode(run.settings), run.settings.Salesforce.BatchSize,
                    run.settings.Run.SyncConcurrency, dateOf(begin)});
}

// MATCH_BY_SERIAL without retirements: each record whose agent is gone gets the link to its
// successor's record alone (with retirements, the retirement carries it).
void linkReplacedComputers(const RunContext& run, const DepartureLedger& ledger) {
  if (!run.settings.Run.MatchBySerial || run.settings.Run.Departures.retireMissingAssets) return;
  std::map<std::string, std::string> links;
  for (const auto& [id, reads] : ledger.Accounts()) {
    links.insert(reads.links.begin(), reads.links.end());
  }
  if (links.empty()) return;
  salesforce::LinkAssets(*run.Cli, links,
                         fleetMode(run.settings) ? run.settings.Salesforce.BatchSize : 1,
                         run.state.linkWrites);
}

// The accounts, then what is queued, beside the departures once every account is handled. A
// stop or, in fleet mode, a failed listing ends the process here, and no departure is decided.
// Gives the number of agents listed.
std::int64_t handleAccounts(const RunContext& run,
                            const std::map<std::string, salesforce::Account>& accounts,
                            platform::ProgressBar& bar, const notifs::Timestamp& begin) {
  const bool departuresOn = run.settings.Run.Departures.any();
  RunMode mode = chooseMode(run);
  DepartureLedger ledger;
  run.ending.EnterLoop(&bar);
  const LoopOutcome outcome = runAccounts(run, accounts, mode, bar, ledger);
  // What is still queued are upserts of agents listed in this run, which change no departure
  // decision: the departures need not wait for them.
  std::thread departures;
  if (departuresOn && !outcome.fatal && !run.stop->Requested()) {
    departures = std::thread([&] { handleDepartures(run, ledger, begin); });
  }
  if (run.stop->Requested()) run.stop->QueuedMayGo();
  mode.assets->Finish();
  if (departures.joinable()) departures.join();
  if (!outcome.fatal && !run.stop->Requested()) linkReplacedComputers(run, ledger);
  // A stop that came during the loop ends the run here.
  run.ending.LeaveLoop();
  if (outcome.fatal) run.ending.OnFailedListing(*outcome.fatal);
  return outcome.agents;
}

}  // namespace

// TEAMS_REPORT=failures: whether the run failed so far, or a write failed or was held back.
bool worthReporting(const RunContext& run, const notifs::Report& report) {
  const RunState& s = run.state;
  const bool anyFailed = s.organizationWrites.failed > 0 || s.userWrites.failed > 0 ||
                         s.assetWrites.failed > 0 || s.retirementWrites.failed > 0 ||
                         s.userDisables.failed > 0 || s.rekeyWrites.failed > 0 ||
                         s.linkWrites.failed > 0;
  const bool anyHeld = s.retirementsHeld > 0 || s.disablingsHeld > 0 ||
                       (run.transport.allowance && run.transport.allowance->HeldOrSpent());
  const bool readsFailed = s.accountReadFailed || s.agentListingFailures > 0 ||
                           s.userListingFailures > 0 || s.contactReadFailures > 0;
  return report.FatalEvent || anyFailed || anyHeld || readsFailed ||
         s.writesFailedBeyond(run.settings.Run.FailWritesPercent);
}

void main(RunContext& run) {
  const Settings& settings = run.settings.Run;
  const RunState& state = run.state;
  notifs::Report report;
  report.AppName = "brindlesync";
  report.Name = settings.ReportName;
  report.CountOnExternal = 0;
  report.BeginDate = notifs::Timestamp::Now();

  const salesforce::AccountRead read =
      salesforce::FullList(*run.Cli, progressTerminal(settings), settings.HonourExclusions);
  if (!read.whole) run.state.accountReadFailed = true;
  const auto& accounts = read.accounts;

  platform::ProgressBar bar(static_cast<std::int64_t>(accounts.size()),
                            "Computing data for each Organization", platform::DefaultClock(),
                            progressTerminal(settings));
  report.CountOnExternal = handleAccounts(run, accounts, bar, report.BeginDate);
  bar.Finish();
  report.EndDate = notifs::Timestamp::Now();
  report.Failed = {state.organizationWrites.failed.load(), state.userWrites.failed.load(),
                   state.assetWrites.failed.load()};
  if (settings.WriteChangesOnly) {
    report.Unchanged =
        notifs::FailedWrites{state.organizationWrites.unchanged.load(),
                             state.userWrites.unchanged.load(), state.assetWrites.unchanged.load()};
  }
  if (settings.MatchBySerial) {
    // A link carried by a retirement counts with the retirements.
    report.Serials =
        notifs::SerialCounts{state.rekeyWrites.ok.load(), state.linkWrites.ok.load(),
                             state.rekeyWrites.failed.load() + state.linkWrites.failed.load(),
                             state.duplicateSerials.load()};
  }
  report.Retired = {settings.Departures.retireMissingAssets, state.retirementWrites.ok.load(),
                    state.retirementWrites.failed.load(), state.retirementsHeld.load()};
  report.Disabled = {settings.Departures.disableDepartedUsers, state.userDisables.ok.load(),
                     state.userDisables.failed.load(), state.disablingsHeld.load()};
  report.FatalEvent = platform::Log().FatalLogged();
  if (settings.HonourExclusions) {
    report.Excluded =
        notifs::Report::ExcludedCounts{state.excludedAccounts.load(), state.excludedAssets.load()};
  }
  report.WritesFailed = state.results.FailedCount();
  report.WritesHeld = state.results.HeldCount();
  report.TopReasons = state.results.TopReasons(3);

  if (!settings.DryRunPlan.empty()) {
    // A dry run posts no report: it writes its plan instead.
    writeDryRunPlan(run);
    return;
  }
  if (!teamsConfigured(settings.TeamsURL)) return;
  if (settings.ReportFailuresOnly && !worthReporting(run, report)) return;
  if (!run.teams.SendTeamsReport(report, settings.TeamsURL)) {
    // The webhook's path and query are its credential: only scheme and host are shown.
    platform::Log().Errorf("Failed sending notification to teams url : '%v'",
                           platform::url::Redact(settings.TeamsURL));
  }
}

}  // namespace brindlesync
