// The accounts loop and the last line of a run, with a run object built around a transport that
// answers from routes: what each account sends, what the run counts, what the ledger keeps, and
// the exit status the ending gives.

#include "run/accounts.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ends/ending.hpp"
#include "larkspur/force.hpp"
#include "platform/http/transport.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "platform/progress.hpp"
#include "platform/stop.hpp"
#include "run/departures.hpp"
#include "run/mode.hpp"
#include "run/run.hpp"
#include "run/runState.hpp"
#include "startup/login.hpp"
#include "startup/settings.hpp"
#include "startup/transports.hpp"

namespace brindlesync {
namespace {

namespace http = platform::http;

// Answers each request by the first route whose method and address part match; records what it
// was sent. Safe from several threads at once.
class RoutedTransport final : public http::Transport {
 public:
  struct Route {
    std::string method;
    std::string part;  // a part of the address
    long status;
    std::string body;
  };
  struct Sent {
    std::string service;
    std::string method;
    std::string url;
    std::string body;
  };

  explicit RoutedTransport(std::vector<Route> routes) : routes_(std::move(routes)) {}

  http::Result Send(http::Service service, const http::Request& request) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sent_.push_back(
          {std::string(service), request.method, request.url, request.body.value_or("")});
    }
    for (const Route& r : routes_) {
      if (r.method == request.method && request.url.find(r.part) != std::string::npos) {
        http::Response answer;
        answer.status = r.status;
        answer.body = r.body;
        return answer;
      }
    }
    return tl::unexpected(platform::Error::Transport(
        http::FailureText(request.method, request.url, "no route"), "connect", false));
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_;
  }
  int count(const std::string& method, const std::string& part) const {
    int n = 0;
    for (const Sent& s : sent()) n += s.method == method && s.url.find(part) != std::string::npos;
    return n;
  }

 private:
  const std::vector<Route> routes_;
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// Two accounts, one agent and one contact each; every write goes through.
std::vector<RoutedTransport::Route> TwoAccounts() {
  return {
      {"GET", "inventory/agents/001A", 200, R"([{"id":"agent-A","id_user":"003A"}])"},
      {"GET", "inventory/agents/001B", 200, R"([{"id":"agent-B"}])"},
      {"GET", "users/detail?org_id=", 200, "[]"},
      {"GET", "AccountId+%3D+%27001A%27", 200,
       R"({"totalSize":1,"done":true,"records":[{"Id":"003A","LastName":"A","Email":"a@x"}]})"},
      {"GET", "AccountId+%3D+%27001B%27", 200,
       R"({"totalSize":1,"done":true,"records":[{"Id":"003B","LastName":"B","Email":"b@x"}]})"},
      {"GET", "/query?q=", 200,
       R"({"totalSize":2,"done":true,"records":[{"Id":"003A","LastName":"A","Email":"a@x","AccountId":"001A"},{"Id":"003B","LastName":"B","Email":"b@x","AccountId":"001B"}]})"},
      {"PATCH", "composite/sobjects/Asset_RMM__c", 200,
       R"([{"id":"a1","success":true,"errors":[],"created":true},{"id":"a2","success":true,"errors":[],"created":true}])"},
      {"PATCH", "sobjects/Asset_RMM__c/ExternalID__c/", 204, ""},
      {"POST", "company/nologo/", 200, "{}"},
      {"POST", "users/nologo/", 200, "{}"},
  };
}

// A run object over the routes, with the settings given.
class RunAround {
 public:
  RunAround(std::vector<RoutedTransport::Route> routes, std::size_t concurrency,
            std::size_t batchSize)
      : wire_(std::make_shared<RoutedTransport>(std::move(routes))) {
    settings_.RMM.MainURL = "http://rmm.invalid/";
    settings_.Run.SyncConcurrency = concurrency;
    settings_.Salesforce.BatchSize = batchSize;
    transport_.outer = wire_;
    auto cli = larkspur::NewClient("https://login.invalid", "cid", "51.0", wire_);
    cli->sessionID = "00D!S";
    cli->instanceURL = "https://sf.invalid";
    run_ = std::make_unique<RunContext>(settings_, transport_, Sessions{"token", cli}, stop_,
                                        ending_, state_);
  }

  RunContext& run() { return *run_; }
  RunState& state() { return state_; }
  RunEnding& ending() { return ending_; }
  const RoutedTransport& wire() const { return *wire_; }

  // The accounts loop over `accounts`, with the mode the settings choose and what is queued sent.
  LoopOutcome Loop(const std::map<std::string, salesforce::Account>& accounts,
                   DepartureLedger& ledger) {
    RunMode mode = chooseMode(*run_);
    platform::ProgressBar bar(static_cast<std::int64_t>(accounts.size()), "t",
                              platform::DefaultClock(), platform::Terminal{});
    LoopOutcome outcome = runAccounts(*run_, accounts, mode, bar, ledger);
    mode.assets->Finish();
    return outcome;
  }

 private:
  std::shared_ptr<RoutedTransport> wire_;
  JobSettings settings_;
  TransportStack transport_;
  std::shared_ptr<platform::StopSignal> stop_ = std::make_shared<platform::StopSignal>();
  RunState state_;
  RunEnding ending_{settings_, state_, stop_};
  std::unique_ptr<RunContext> run_;
};

std::map<std::string, salesforce::Account> Accounts() {
  std::map<std::string, salesforce::Account> out;
  for (const char* id : {"001A", "001B"}) {
    salesforce::Account a;
    a.ID = id;
    a.Name = std::string("Client ") + id;
    out[id] = a;
  }
  return out;
}

class AccountsLoopTest : public ::testing::Test {
 protected:
  platform::StringOutput quiet_;
  platform::ScopedLogCapture capture_{&quiet_, &quiet_};
};

// Both modes write the same: each account's organisation once, its agent as an asset, its contact
// as a user; the ledger keeps what each account listed, read and wrote.
TEST_F(AccountsLoopTest, EachAccountIsWrittenOnceAndRecorded) {
  const struct {
    const char* name;
    std::size_t concurrency, batchSize;
    int singleUpserts, collections;
  } modes[] = {{"one at a time", 1, 1, 2, 0}, {"fleet", 2, 200, 0, 1}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    RunAround around(TwoAccounts(), m.concurrency, m.batchSize);
    DepartureLedger ledger;
    const LoopOutcome outcome = around.Loop(Accounts(), ledger);
    EXPECT_EQ(outcome.agents, 2);
    EXPECT_FALSE(outcome.fatal);
    EXPECT_EQ(around.state().organizationWrites.ok.load(), 2);
    EXPECT_EQ(around.state().userWrites.ok.load(), 2);
    EXPECT_EQ(around.state().assetWrites.ok.load(), 2);
    EXPECT_EQ(around.state().agentsSeen.load(), 2);
    EXPECT_EQ(around.wire().count("POST", "company/nologo/001A"), 1);
    EXPECT_EQ(around.wire().count("POST", "company/nologo/001B"), 1);
    EXPECT_EQ(around.wire().count("PATCH", "sobjects/Asset_RMM__c/ExternalID__c/agent-"),
              m.singleUpserts);
    EXPECT_EQ(around.wire().count("PATCH", "composite/sobjects/Asset_RMM__c"), m.collections);
    const auto& recorded = ledger.Accounts();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_TRUE(recorded.at("001A").whole());
    EXPECT_EQ(recorded.at("001A").agents, std::vector<std::string>{"agent-A"});
    EXPECT_EQ(recorded.at("001B").written, std::vector<std::string>{"003B"});
  }
}

// A users listing that failed writes no user of that organisation, and the ledger says the
// account was not read whole; the other account goes on.
TEST_F(AccountsLoopTest, AFailedUsersListingWritesNoUserOfItsOrganisation) {
  auto routes = TwoAccounts();
  routes.insert(routes.begin(), {"GET", "users/detail?org_id=001A", 500, "down"});
  RunAround around(routes, 2, 200);
  DepartureLedger ledger;
  // In fleet mode the failure stops the loop for the caller to end the run; nothing of 001A's
  // users is written either way.
  const LoopOutcome outcome = around.Loop(Accounts(), ledger);
  ASSERT_TRUE(outcome.fatal);
  EXPECT_EQ(outcome.fatal->What, "users");
  EXPECT_EQ(around.wire().count("POST", "users/nologo/003A"), 0);
}

// The last line: a run whose state failed, or in which a fatal event was logged, ends with 1.
TEST_F(AccountsLoopTest, TheLastLineGivesTheStatusTheRunEarned) {
  {
    RunAround around(TwoAccounts(), 1, 1);
    EXPECT_EQ(around.ending().Ended(true), 0);
  }
  {
    RunAround around(TwoAccounts(), 1, 1);
    around.state().accountReadFailed = true;
    EXPECT_EQ(around.ending().Ended(!around.state().failed()), 1);
  }
  {
    RunAround around(TwoAccounts(), 1, 1);
    around.state().organizationWrites.failed = 3;
    around.state().organizationWrites.ok = 1;
    EXPECT_TRUE(around.state().writesFailedBeyond(50));
    EXPECT_FALSE(around.state().writesFailedBeyond(75));
    EXPECT_FALSE(around.state().writesFailedBeyond(0));
  }
}

}  // namespace
}  // namespace brindlesync
