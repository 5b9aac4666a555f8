/*
 * Tries out, step by step, what a run depends on, and prints one line per finding, with exit
 * status 0 only if all are good. RunCheck reads the settings, logs in to the RMM and then to
 * Salesforce, checks the fields and the accounts, lists the agents and users of one organisation,
 * weighs the API allowance and ends with Teams. Failures that are logged as fatal events are
 * gathered in a FatalInbox, emptied after each early step so that every message lands on the line
 * of the step that caused it. A failed step does not stop the check; the steps that need its
 * result report that they were not checked.
 */
#include "check/check.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "check/lines.hpp"
#include "check/salesforceChecks.hpp"
#include "check/teamsCheck.hpp"
#include "platform/http/http_pool.hpp"
#include "platform/log.hpp"
#include "platform/mutex.hpp"
#include "platform/url.hpp"
#include "rmm/listAgents.hpp"
#include "rmm/listUsers.hpp"
#include "rmm/login.hpp"
#include "salesforce/describe.hpp"
#include "salesforce/fieldsInUse.hpp"
#include "salesforce/keyFile.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/login.hpp"
#include "startup/init.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync::check {

namespace {

constexpr std::string_view kConfiguration = "see README, \"Configuration\", or brindlesync --help";
// Counts the computers the org holds: the first page's totalSize is enough.
constexpr std::string_view kComputersQuery = "SELECT ExternalID__c FROM Asset_RMM__c";

// The fatal events logged meanwhile (start-up's refusals, a failed login), in their order.
class FatalInbox {
 public:
  void Add(const std::string& message) {
    platform::MutexLock lock(mu_);
    messages_.push_back(message);
  }
  std::vector<std::string> Take() {
    platform::MutexLock lock(mu_);
    // Empties the inbox as it reads it, so each call gives only what was logged since the one
    // before.
    return std::exchange(messages_, {});
  }

 private:
  platform::Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

std::vector<CheckLine> settingsLines(const std::vector<std::string>& refusals) {
  if (refusals.empty()) return {Ok("settings: every setting read is valid")};
  std::vector<CheckLine> lines;
  for (const std::string& refusal : refusals) {
    lines.push_back(Fail("settings: " + refusal, std::string(kConfiguration)));
  }
  return lines;
}

CheckLine loginLine(std::string_view service, const std::vector<std::string>& failures, bool opened,
                    std::string_view hint) {
  // Both signs are needed: a login can log nothing and still bring back no session, and that case
  // gets its own reason below.
  if (failures.empty() && opened) return Ok(fmt::format("{}: login", service));
  std::string why = failures.empty() ? "no session in the answer" : failures.front();
  // All the reasons share one line, so two failures a and b read "a; b".
  for (std::size_t i = 1; i < failures.size(); ++i) why += "; " + failures[i];
  return Fail(fmt::format("{}: login failed: {}", service, why), std::string(hint));
}

salesforce::FieldOptions fieldOptions(const JobSettings& settings) {
  salesforce::FieldOptions options;
  // These options decide which fields are checked, so they must follow the same settings as a run,
  // or the check would cover fields the run does not use.
  options.fleet = fleetMode(settings);
  options.writeChangesOnly = settings.Run.WriteChangesOnly;
  options.matchBySerial = settings.Run.MatchBySerial;
  options.retireMissingAssets = settings.Run.Departures.retireMissingAssets;
  options.honourExclusions = settings.Run.HonourExclusions;
  return options;
}

// What the Salesforce checks read: the describes, the accounts and the computers' count.
struct SalesforceSeen {
  std::vector<CheckLine> lines;
  std::string firstAccount;  // empty: none
  // The run's shape for the allowance, or why it is not known.
  std::optional<RunShape> shape;
  // Set just when `shape` is left empty; allowanceLine prints it as the reason.
  std::string noShape;
};

SalesforceSeen checkSalesforce(const JobSettings& settings, larkspur::Client& cli) {
  SalesforceSeen seen;
  const std::vector<salesforce::FieldInUse> fields =
      salesforce::FieldsInUse(fieldOptions(settings));
  Describes describes;
  for (const salesforce::FieldInUse& field : fields) {
    // Several fields can belong to one object, and each object is described once, which saves API
    // calls.
    if (!describes.contains(field.object)) {
      describes.emplace(field.object, salesforce::Describe(cli, field.object));
    }
  }
  seen.lines = FieldChecks(fields, describes);
  const salesforce::AccountRead read = salesforce::FullList(cli, platform::Terminal{});
  // The key of the first account also serves as the organisation's Id when the RMM listings are
  // checked.
  if (!read.accounts.empty()) seen.firstAccount = read.accounts.begin()->first;
  RunShape shape;
  shape.fleet = fleetMode(settings);
  shape.batchSize = static_cast<std::int64_t>(settings.Salesforce.BatchSize);
  // Any one of these three options makes the run read the assets the org already holds, which adds
  // to its calls.
  shape.readsHeldAssets =
      settings.Run.WriteChangesOnly || settings.Run.MatchBySerial || settings.Run.HonourExclusions;
  shape.retires = settings.Run.Departures.retireMissingAssets;
  shape.accounts = static_cast<std::int64_t>(read.accounts.size());
  auto computers = cli.Query(kComputersQuery);
  // Without a complete account list or a computer count the shape would be too small and the
  // allowance would look better than it is, so no shape is given. The account failure is named
  // first when both went wrong.
  if (!read.whole || !computers) {
    seen.noShape = !read.whole ? "the account query failed (its line is on standard error)"
                               : "the computers could not be counted: " + computers.error().Text();
    return seen;
  }
  shape.computers = computers->TotalSize;
  seen.shape = shape;
  return seen;
}

// The allowance left against one run, each account counted with as many computers as the first
// one's agents when the org holds fewer records (a first run writes every agent).
CheckLine allowanceLine(const SalesforceSeen& seen, std::size_t firstAgents,
                        const larkspur::AllowanceTransport& allowance, std::int64_t reserve) {
  if (!seen.shape) {
    return Fail("salesforce: the API allowance is not checked: " + seen.noShape,
                fmt::format("make the fields above readable ({})", kPreparingTheOrg));
  }
  RunShape shape = *seen.shape;
  // With 3 accounts, 20 agents in the first and 10 records in the org, the run is taken as 60
  // computers; with 75 records it stays at 75. When the first listing failed, firstAgents is 0 and
  // the org's own count stands.
  shape.computers =
      std::max(shape.computers, static_cast<std::int64_t>(firstAgents) * shape.accounts);
  return AllowanceCheck(allowance.Usage(), reserve, shape);
}

// The agents and users listings of one organisation decode as lists; reads only.
std::vector<CheckLine> checkListings(const rmm::Client& client, const std::string& orgID,
                                     std::size_t& agentCount) {
  constexpr std::string_view kHint =
      "check RMM_URL (the RMM's REST API) and that RMM_USERNAME may read organisations "
      "(README, \"Configuration\")";
  std::vector<CheckLine> lines;
  // Three outcomes are told apart: the call failed, it answered something that is no list, or it
  // gave a list. Only the last sets agentCount; otherwise the caller's value stays.
  auto agents = rmm::ListAgentsByOrgID(client, orgID);
  if (!agents) {
    lines.push_back(Fail(fmt::format("rmm: the agents of organisation {} could not be listed: {}",
                                     orgID, agents.error().Err.Text()),
                         std::string(kHint)));
  } else if (agents->undecoded) {
    lines.push_back(
        Fail(fmt::format("rmm: the agents of organisation {} do not decode as a list: {}", orgID,
                         agents->undecoded->Text()),
             std::string(kHint)));
  } else {
    agentCount = agents->table.size();
    lines.push_back(Ok(fmt::format("rmm: the agents of organisation {} decode as a list ({})",
                                   orgID, agents->table.size())));
  }
  // Asked even when the agents failed, so that one check shows both problems.
  auto users = rmm::ListUsersByOrgID(client, orgID);
  if (!users) {
    lines.push_back(Fail(fmt::format("rmm: the users of organisation {} could not be listed or do "
                                     "not decode as a list: {}",
                                     orgID, users.error().Err.Text()),
                         std::string(kHint)));
  } else {
    lines.push_back(Ok(fmt::format("rmm: the users of organisation {} decode as a list ({})", orgID,
                                   users->size())));
  }
  return lines;
}

void append(std::vector<CheckLine>& lines, std::vector<CheckLine> more) {
  for (CheckLine& line : more) lines.push_back(std::move(line));
}

int print(const std::vector<CheckLine>& lines) {
  std::string text;
  for (const CheckLine& line : lines) text += FormatLine(line);
  std::fputs(text.c_str(), stdout);
  // Output is buffered, so a write error, such as a full disk, may show only at the flush. The
  // check then fails even if every line is good, as its reader may not have seen them all.
  const bool written = std::fflush(stdout) == 0;
  return written && AllOk(lines) ? 0 : 1;
}

}  // namespace

int RunCheck() {
  // Standard output holds the check's lines; the log lines go to standard error.
  platform::ScopedLogCapture toStderr(&platform::StderrOutput(), nullptr);
  FatalInbox inbox;
  // Must be in place before init, so that refused settings reach the inbox. The callback holds a
  // reference to `inbox`, which is why it is taken off again before this function returns.
  platform::Log().CollectFatals([&inbox](const std::string& message) { inbox.Add(message); });
  JobSettings settings;
  init(settings);
  salesforce::CheckKeyFile(settings.Salesforce);
  // Empties the inbox before the logins, so that a refused setting is not reported as a login
  // failure too.
  std::vector<CheckLine> lines = settingsLines(inbox.Take());

  // libcurl's global set-up has to come before the transports that use it.
  platform::http::InitLibcurl();
  const TransportStack transport =
      buildTransport(transportSettings(settings), std::make_shared<platform::StopSignal>());
  // One login after the other, so that each failure is told apart.
  const std::string token = rmm::Login(settings.RMM, *transport.outer);
  // Taken before the Salesforce login starts, or that login would be blamed for the RMM's
  // failures.
  const std::vector<std::string> rmmFailures = inbox.Take();
  lines.push_back(loginLine("rmm", rmmFailures, !token.empty(),
                            "check RMM_URL, RMM_USERNAME and RMM_PASSWORD (README, "
                            "\"Configuration\")"));
  auto cli = salesforce::Login(settings.Salesforce, transport.outer);
  const std::vector<std::string> sfFailures = inbox.Take();
  // The order matters: `cli` is looked into only when no failure was logged. Later steps use it
  // only under sfOpened.
  const bool sfOpened = sfFailures.empty() && !cli->sessionID.empty();
  lines.push_back(loginLine("salesforce", sfFailures, sfOpened,
                            "check SALESFORCE_AUTH and the settings of its login mode (README, "
                            "\"Salesforce login modes and Teams Workflows\")"));

  SalesforceSeen seen;
  if (sfOpened) {
    seen = checkSalesforce(settings, *cli);
    // Moves out the lines alone; the first account and the shape in `seen` are still needed below.
    append(lines, std::exchange(seen.lines, {}));
  } else {
    lines.push_back(
        Fail("salesforce: the fields and the API allowance are not checked: the login "
             "failed",
             "make the Salesforce login work first (the line above)"));
  }
  std::size_t firstAgents = 0;
  // The listings need both a token and an organisation to ask about. The reason given is the
  // earliest one in the chain: the RMM login, then the Salesforce login, then an org without
  // accounts.
  if (token.empty() || seen.firstAccount.empty()) {
    lines.push_back(
        Fail(fmt::format("rmm: the agents and users listings are not checked: {}",
                         token.empty() ? "the RMM login failed"
                         : sfOpened    ? "the account query returned no account"
                                       : "no account was read (the Salesforce login failed)"),
             "make the lines above pass first"));
  } else {
    append(lines, checkListings(rmm::Client(settings.RMM, transport.outer, token),
                                seen.firstAccount, firstAgents));
  }
  // Comes after the listings because it uses the agent count they found. When the Salesforce login
  // failed, the line added above already says that the allowance is not checked.
  if (sfOpened) {
    lines.push_back(
        allowanceLine(seen, firstAgents, *transport.allowance, settings.Run.ApiReserve));
  }
  lines.push_back(TeamsCheck(settings.Run.TeamsURL, settings.Teams));
  // A fatal event no check expected (it would have ended a run) fails the check too.
  for (const std::string& message : inbox.Take()) {
    lines.push_back(Fail("fatal: " + message, "see the log lines on standard error"));
  }
  // Takes the collector off while `inbox` still exists; a fatal event logged later would otherwise
  // write to a destroyed object.
  platform::Log().CollectFatals({});
  return print(lines);
}

}  // namespace brindlesync::check
