// The allowance layer: the org's API use as Salesforce tells it, and what is held back, against a
// scripted inner transport.

#include "larkspur/allowance.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspur/force.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "support/scripted_transport.hpp"

namespace larkspur {
namespace {

using platform::http::Request;
using platform::http::Response;
using testsupport::Get;
using Scripted = testsupport::ScriptedTransport;

// The services of these tests, as their clients name them.
constexpr platform::http::Service kSalesforce = kService;
constexpr platform::http::Service kRmm = "rmm";
constexpr platform::http::Service kTeams = "teams";

TEST(ApiUsageTest, ReadsTheApiUsageItemOfTheHeader) {
  const struct {
    const char* value;
    std::optional<ApiUsage> usage;
  } cases[] = {
      {"api-usage=25/15000", ApiUsage{25, 15000}},
      {" api-usage=0/100 ", ApiUsage{0, 100}},
      {"api-usage=18/5000; per-app-api-usage=17/250(appName=sample)", ApiUsage{18, 5000}},
      {"per-app-api-usage=17/250(appName=sample); api-usage=18/5000", ApiUsage{18, 5000}},
      {"per-app-api-usage=17/250,api-usage=7/9", ApiUsage{7, 9}},
      {"per-app-api-usage=17/250", std::nullopt},
      {"api-usage=18", std::nullopt},
      {"api-usage=18/", std::nullopt},
      {"api-usage=-1/5000", std::nullopt},
      {"api-usage=1/5000x", std::nullopt},
      {"api-usage=99999999999999999999/5", std::nullopt},
      {"API-USAGE=1/2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseApiUsage(c.value), c.usage) << c.value;
}

// What the allowance layer tells, holds and lets through.
class AllowanceTest : public ::testing::Test {
 protected:
  std::shared_ptr<AllowanceTransport> Layer(std::int64_t reserve, bool holdWhenSpent) {
    return std::make_shared<AllowanceTransport>(
        inner_,
        AllowanceTransport::Policy{reserve, holdWhenSpent,
                                   [](const Response& r) { return r.status == 403; }},
        AllowanceTransport::Listener{[this](ApiUsage u) { near_.push_back(u); },
                                     [this](ApiUsage u, std::int64_t) { reserve_.push_back(u); },
                                     [this] { ++spent_; }});
  }
  void Used(std::int64_t used, std::int64_t limit, long status = 200) {
    inner_->Answer(status, {{"Sforce-Limit-Info",
                             "api-usage=" + std::to_string(used) + "/" + std::to_string(limit)}});
  }
  static Request Patch() { return Request{"PATCH", "http://sf/upsert", {}, std::string("{}")}; }

  std::shared_ptr<Scripted> inner_ = std::make_shared<Scripted>();
  std::vector<ApiUsage> near_, reserve_;
  int spent_ = 0;
};

TEST_F(AllowanceTest, KeepsTheLatestFiguresAndWarnsOnceAtEightyPercent) {
  auto layer = Layer(0, false);
  EXPECT_EQ(layer->Usage(), std::nullopt);
  Used(79, 100);
  Used(80, 100);
  inner_->Answer(200);  // an answer without the header leaves the figures as they were
  Used(95, 100);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(layer->Send(kSalesforce, Get("http://sf/q")));
  EXPECT_EQ(layer->Usage(), (ApiUsage{95, 100}));
  ASSERT_EQ(near_.size(), 1u);
  EXPECT_EQ(near_[0], (ApiUsage{80, 100}));
  EXPECT_FALSE(layer->Holding());
  // Another service's answers are not Salesforce's figures.
  Used(1, 100);
  ASSERT_TRUE(layer->Send(kRmm, Get("http://rmm/")));
  EXPECT_EQ(layer->Usage(), (ApiUsage{95, 100}));
}

TEST_F(AllowanceTest, BelowTheReserveWritesAreHeldReadsGoOn) {
  auto layer = Layer(10, true);
  Used(89, 100);
  Used(91, 100);
  Used(92, 100);
  ASSERT_TRUE(layer->Send(kSalesforce, Patch()));
  EXPECT_FALSE(layer->Holding());
  ASSERT_TRUE(layer->Send(kSalesforce, Patch()));  // 9 left: held from here on
  EXPECT_TRUE(layer->Holding());
  ASSERT_EQ(reserve_.size(), 1u);
  EXPECT_EQ(reserve_[0], (ApiUsage{91, 100}));
  // Crossing the reserve kept nothing from the run yet: a run that ended here owes nothing.
  EXPECT_FALSE(layer->HeldOrSpent());

  const auto held = layer->Send(kSalesforce, Patch());
  ASSERT_FALSE(held);
  EXPECT_TRUE(layer->HeldOrSpent());
  EXPECT_TRUE(held.error().heldBack());
  EXPECT_FALSE(held.error().transient());
  EXPECT_EQ(held.error().Reason(), "allowance");
  EXPECT_EQ(held.error().Text(),
            "Patch \"http://sf/upsert\": not sent: the org's API allowance is down to its reserve");
  EXPECT_EQ(inner_->sent.size(), 2u);
  ASSERT_TRUE(layer->Send(kSalesforce, Get("http://sf/q")));  // a read still goes
  EXPECT_EQ(inner_->sent.size(), 3u);
  // A login, though a POST, is no write.
  Request login{"POST", "http://sf/login", {}, std::string("<env/>")};
  login.login = true;
  inner_->Answer(200);
  EXPECT_TRUE(layer->Send(kSalesforce, login));
  // The RMM's writes are not Salesforce's.
  inner_->Answer(200);
  EXPECT_TRUE(layer->Send(kRmm, Patch()));
  EXPECT_EQ(reserve_.size(), 1u);
}

TEST_F(AllowanceTest, ASpentAllowanceHoldsEveryRequestWhenThePolicySays) {
  for (bool hold : {false, true}) {
    inner_ = std::make_shared<Scripted>();
    spent_ = 0;
    auto layer = Layer(0, hold);
    Used(100, 100, 403);
    Used(100, 100, 403);
    Used(100, 100, 403);
    EXPECT_EQ(layer->Send(kSalesforce, Patch())->status, 403);
    const auto next = layer->Send(kSalesforce, Get("http://sf/q"));
    EXPECT_EQ(spent_, hold ? 1 : 0);
    EXPECT_EQ(layer->Holding(), hold);
    EXPECT_EQ(layer->HeldOrSpent(), hold);
    if (hold) {
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().Text(),
                "Get \"http://sf/q\": not sent: the org's API allowance is spent");
      EXPECT_EQ(inner_->sent.size(), 1u);
    } else {
      // One account at a time without a reserve: every request is still sent.
      ASSERT_TRUE(next);
      EXPECT_EQ(layer->Send(kSalesforce, Patch())->status, 403);
      EXPECT_EQ(inner_->sent.size(), 3u);
    }
    inner_->Answer(200);
    EXPECT_TRUE(layer->Send(kTeams, Get("http://teams/")));  // the other services go on
  }
}

// A query the layer held back reaches the caller as an error that says so, and only so: the
// reads that log their failures leave it out, the allowance's own line having said why.
TEST_F(AllowanceTest, AHeldRequestIsAHeldBackErrorForTheClient) {
  auto layer = Layer(0, true);
  auto client = NewClient("https://login.example.invalid", "cid", "51.0", layer);
  client->sessionID = "00D!SESSION";
  client->instanceURL = "https://sf.example.invalid";
  platform::StringOutput quiet;
  platform::ScopedLogCapture capture(&quiet, &quiet);
  Used(100, 100, 403);
  const auto refused = client->Query("SELECT Id FROM Account");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().heldBack());
  const auto held = client->Query("SELECT Id FROM Contact");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().heldBack());
  EXPECT_EQ(
      held.error().Text(),
      "Get \"https://sf.example.invalid/services/data/v51.0/query?q=SELECT+Id+FROM+Contact\": "
      "not sent: the org's API allowance is spent");
}

}  // namespace

}  // namespace larkspur
