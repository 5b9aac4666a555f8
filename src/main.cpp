#include "main.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "accounts.hpp"
#include "departures.hpp"
#include "init.hpp"
#include "mode.hpp"
#include "notifs/main.hpp"
#include "plan.hpp"
#include "platform/localtime.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "platform/progress.hpp"
#include "platform/url.hpp"
#include "rmm/updateOrgs.hpp"
#include "runState.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/retireAssets.hpp"
#include "salesforce/updateAssets.hpp"
#include "salesforce/vars.hpp"

namespace brindlesync {

namespace {

bool planFailed = false;

// The dry run's plan, to its file or to standard output; a failure is one error line and makes
// the run a failed one. Standard output closed at the start is no place for it: the plan would
// be lost while the run said it went through.
void writeDryRunPlan(const runContext& context, const std::set<std::string>& disabledUsers) {
  const transportStack& transport = context.transport;
  const auto kept = transport.recording
                        ? transport.recording->Kept()
                        : std::vector<platform::http::RecordingTransport::Recorded>{};
  const std::string text =
      planText(planOf(kept, disabledUsers), AgentsSeen.load(), DepartureSettings.any());
  const bool lost = DryRunPlan == "-" && context.stdoutClosed;
  auto written = lost ? tl::expected<void, std::string>(tl::unexpect,
                                                        "standard output was closed at the start")
                      : writePlan(DryRunPlan, text);
  if (written) return;
  planFailed = true;
  const std::string message = "Failed writing the dry run's plan : " + written.error();
  platform::Log().Error(message);
  // The log lines go to standard output, which is /dev/null now: this one goes where it can be
  // read, on a line of its own after the progress bar's (whose line end went to /dev/null too).
  if (lost && platform::Log().Enabled(platform::Level::Error)) {
    platform::StderrOutput().Write("\n" +
                                   platform::Log().FormatLine(platform::Level::Error, message));
  }
}

// "default" (exactly so) and the empty text mean that no report is wanted.
bool teamsConfigured() { return !TeamsURL.empty() && TeamsURL != "default"; }

// "2024-03-05": the local date of `t`, as a Date field takes it.
std::string dateOf(const notifs::Timestamp& t) {
  const platform::LocalTime local = platform::ToLocal(t.Wall);
  return fmt::format("{:04}-{:02}-{:02}", local.year, local.month, local.day);
}

// After the last account, and only after a run that read its account list whole: an account
// missing from it could hold a computer or a contact that moved there.
std::set<std::string> handleDepartures(const departureLedger& ledger,
                                       const notifs::Timestamp& begin) {
  if (!DepartureSettings.any()) return {};
  if (salesforce::AccountReadFailed.load()) {
    platform::Log().Warn(
        "Departures not decided: the account list was not read whole in this run; no computer "
        "is retired and no user disabled");
    return {};
  }
  return settleDepartures(ledger, DepartureSettings,
                          {fleetMode(), salesforce::BatchSize, SyncConcurrency, dateOf(begin)});
}

struct accountsOutcome {
  std::int64_t agents = 0;              // agents listed
  std::set<std::string> disabledUsers;  // users written back disabled
};

// The accounts, then what is queued, beside the departures once every account is handled. A
// stop or, in fleet mode, a failed listing ends the process here, and no departure is decided.
accountsOutcome handleAccounts(const runContext& context,
                               const std::map<std::string, salesforce::Account>& accounts,
                               platform::ProgressBar& bar, const notifs::Timestamp& begin) {
  runMode mode = chooseMode(SyncConcurrency, salesforce::BatchSize, salesforce::Cli, context.stop,
                            context.transport.recordRetryWait);
  departureLedger ledger;
  context.ending.EnterLoop(&bar);
  const loopOutcome outcome = runAccounts(accounts, mode, *context.stop, bar, DepartureSettings,
                                          DepartureSettings.any() ? &ledger : nullptr);
  accountsOutcome out{outcome.agents, {}};
  // What is still queued are upserts of agents listed in this run, which change no departure
  // decision: the departures need not wait for them.
  std::thread departures;
  if (DepartureSettings.any() && !outcome.fatal && !context.stop->Requested()) {
    departures = std::thread([&] { out.disabledUsers = handleDepartures(ledger, begin); });
  }
  if (context.stop->Requested()) context.stop->QueuedMayGo();
  mode.assets->Finish();
  if (departures.joinable()) departures.join();
  // Still in the loop for the ending: a stop ends the bar's line.
  if (context.stop->Requested()) context.ending.OnSignal(context.stop->Signal());
  context.ending.LeaveLoop();
  // A stop that came as the loop ended: the ending saw the loop still running and left it here.
  if (context.stop->Requested()) context.ending.OnSignal(context.stop->Signal());
  if (outcome.fatal) {
    // Everything under way is done and sent: now the failed listing ends the run, as it would
    // have at once one account at a time.
    context.ending.Metrics(false);
    platform::Log().Fatal(outcome.fatal->What, outcome.fatal->OrgID, outcome.fatal->Err);
  }
  return out;
}

}  // namespace

bool runFailed() { return salesforce::AccountReadFailed.load() || planFailed; }

void main(const runContext& context) {
  notifs::Report report;
  report.AppName = "brindlesync";
  report.CountOnExternal = 0;
  report.BeginDate = notifs::Timestamp::Now();

  const auto accounts = salesforce::FullList(progressTerminal());

  platform::ProgressBar bar(static_cast<std::int64_t>(accounts.size()),
                            "Computing data for each Organization", platform::DefaultClock(),
                            progressTerminal());
  const accountsOutcome handled = handleAccounts(context, accounts, bar, report.BeginDate);
  report.CountOnExternal = handled.agents;
  bar.Finish();
  report.EndDate = notifs::Timestamp::Now();
  report.Failed = {rmm::OrganizationWrites.failed.load(), rmm::UserWrites.failed.load(),
                   salesforce::AssetWrites.failed.load()};
  report.Retired = {DepartureSettings.retireMissingAssets, salesforce::RetirementWrites.ok.load(),
                    salesforce::RetirementWrites.failed.load(), RetirementsHeld.load()};
  report.Disabled = {DepartureSettings.disableDepartedUsers, rmm::UserDisables.ok.load(),
                     rmm::UserDisables.failed.load(), DisablingsHeld.load()};

  if (!DryRunPlan.empty()) {
    // A dry run posts no report: it writes its plan instead.
    writeDryRunPlan(context, handled.disabledUsers);
    return;
  }
  if (!teamsConfigured()) return;
  if (!notifs::SendTeamsReport(report, TeamsURL)) {
    // The webhook's path and query are its credential: only scheme and host are shown.
    platform::Log().Errorf("Failed sending notification to teams url : '%v'",
                           platform::url::Redact(TeamsURL));
  }
}

}  // namespace brindlesync
