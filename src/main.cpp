#include "main.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "accounts.hpp"
#include "init.hpp"
#include "mode.hpp"
#include "notifs/main.hpp"
#include "plan.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "platform/progress.hpp"
#include "platform/url.hpp"
#include "rmm/updateOrgs.hpp"
#include "runState.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/updateAssets.hpp"
#include "salesforce/vars.hpp"

namespace brindlesync {

namespace {

bool planFailed = false;

// The dry run's plan, to its file or to standard output; a failure is one error line and makes
// the run a failed one. Standard output closed at the start is no place for it: the plan would
// be lost while the run said it went through.
void writeDryRunPlan(const runContext& context) {
  const transportStack& transport = context.transport;
  const auto kept = transport.recording
                        ? transport.recording->Kept()
                        : std::vector<platform::http::RecordingTransport::Recorded>{};
  const std::string text = planText(planOf(kept), AgentsSeen.load());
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

// The accounts, then what is queued. A stop or, in fleet mode, a failed listing ends the process
// here; otherwise gives the number of agents listed.
std::int64_t handleAccounts(const runContext& context,
                            const std::map<std::string, salesforce::Account>& accounts,
                            platform::ProgressBar& bar) {
  runMode mode = chooseMode(SyncConcurrency, salesforce::BatchSize, salesforce::Cli, context.stop,
                            context.transport.recordRetryWait);
  context.ending.EnterLoop(&bar);
  const loopOutcome outcome = runAccounts(accounts, mode, *context.stop, bar);
  if (context.stop->Requested()) context.stop->QueuedMayGo();
  mode.assets->Finish();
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
  return outcome.agents;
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
  report.CountOnExternal = handleAccounts(context, accounts, bar);
  bar.Finish();
  report.EndDate = notifs::Timestamp::Now();
  report.Failed = {rmm::OrganizationWrites.failed.load(), rmm::UserWrites.failed.load(),
                   salesforce::AssetWrites.failed.load()};

  if (!DryRunPlan.empty()) {
    // A dry run posts no report: it writes its plan instead.
    writeDryRunPlan(context);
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
