// The report as an Adaptive Card for Teams Workflows webhooks: the card's bytes, when it is
// chosen, and the post against a loopback webhook.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "notifs/main.hpp"
#include "notifs/workflows.hpp"
#include "platform/output.hpp"
#include "support/loopback_server.hpp"

namespace {

using namespace std::chrono;
using testing::HasSubstr;
using testing::Not;

// Path and query together; the signature in the query and the identifier in the path must stay out
// of the log.
constexpr const char* kSecretPath =
    "/workflows/0123abcd/triggers/manual/paths/invoke?api-version=2016-06-01&sig=signature-89";

class FixedClock final : public platform::Clock {
 public:
  system_clock::time_point Now() const override {
    return system_clock::time_point(seconds(1709622249));  // 2024-03-05 07:04:09 UTC
  }
  steady_clock::time_point Monotonic() const override { return {}; }
};

notifs::Report SampleReport() {
  notifs::Report r;
  r.AppName = "brindlesync";
  r.CountOnExternal = 42;
  r.BeginDate = {system_clock::time_point(seconds(1709618649)), steady_clock::time_point{}};
  r.EndDate = {system_clock::time_point(seconds(1709681400)),
               steady_clock::time_point(hours(1) + minutes(2) + milliseconds(3500))};
  return r;
}

// Compared byte for byte, so the order of the keys counts as well as the values. Unlike the
// classic text, the facts hold plain values without markup, and the accented letters stay as
// UTF-8.
const std::string kCard =
    R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
    R"("content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json",)"
    R"("type":"AdaptiveCard","version":"1.4","body":[)"
    R"({"text":"Résumé pour la tâche brindlesync","type":"TextBlock","weight":"bolder","wrap":true},)"
    R"({"facts":[{"title":"Objets externes","value":"42"},)"
    R"({"title":"Date de début","value":"05-03-2024 06:04:09"},)"
    R"({"title":"Date de fin","value":"05-03-2024 23:30:00"},)"
    R"({"title":"Durée","value":"1h2m3.5s"}],"type":"FactSet"}]}}]})";

class Workflows : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // Sets what the fixture's server replies, so it has to be called before the send. The handler
  // copies status and body, since it runs after this method has returned. With an empty body no
  // content is set at all.
  void Answer(int status, std::string body) {
    server_.Handle("POST", ".*", [=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, "application/json");
    });
  }
  std::string URL() const { return server_.BaseURL() + kSecretPath; }

  testsupport::LoopbackServer server_;
  std::shared_ptr<platform::http::Transport> wire_ =
      std::make_shared<platform::http::CurlTransport>(0);
  FixedClock clock_;
  platform::StringOutput err_;
  std::vector<int> exits_;
  // Records the exit status rather than ending the process, so a test can check both the log and
  // the returned value after a fatal event.
  platform::PlainLogger log_{err_, clock_, [this](int status) { exits_.push_back(status); }};
};

TEST_F(Workflows, CardHoldsTheTitleAndTheFourFacts) {
  auto encoded = platform::json::Encode(notifs::reportCard(SampleReport()));
  // The encoder's result may be empty, so it is asserted before it is dereferenced.
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, kCard);
}

// Each kind of departure the run was asked for adds its count after the other facts, with its
// failures and the accounts held back when there are any; a kind not asked for adds nothing.
TEST_F(Workflows, CardCountsTheDeparturesItWasAskedFor) {
  notifs::Report report = SampleReport();
  // The values are, in order, whether the departures were asked for, the count done, the failures
  // and the accounts held back. With no failures and nothing held back the fact is just "3".
  report.Retired = {true, 3, 0, 0};
  auto one = platform::json::Encode(notifs::reportCard(report));
  ASSERT_TRUE(one);
  // The closing bracket is part of the match, which proves that this fact is the last in the list
  // and that no other follows the duration but this one.
  EXPECT_THAT(*one, HasSubstr(R"({"title":"Durée","value":"1h2m3.5s"},)"
                              R"({"title":"Équipements retirés","value":"3"}],)"));
  EXPECT_THAT(*one, Not(HasSubstr("Utilisateurs désactivés")));

  // A count of zero is still shown when the kind was asked for, giving "0, 1 en échec, 2 comptes
  // retenus". The next line has no failures, so that part is left out, and one account held back
  // takes the singular.
  report.Retired = {true, 0, 1, 2};
  report.Disabled = {true, 1, 0, 1};
  auto both = platform::json::Encode(notifs::reportCard(report));
  ASSERT_TRUE(both);
  EXPECT_THAT(
      *both,
      HasSubstr(R"({"title":"Équipements retirés","value":"0, 1 en échec, 2 comptes retenus"},)"
                R"({"title":"Utilisateurs désactivés","value":"1, 1 compte retenu"}])"));
  // The classic message stays as it always was.
  EXPECT_EQ(notifs::reportMessage(report).Text, notifs::reportMessage(SampleReport()).Text);
}

// A fatal event that the level disable neither printed nor let end the run: the card's last fact
// says the run failed; the classic message stays as it always was.
TEST_F(Workflows, CardSaysARunWithAFatalEventFailed) {
  notifs::Report report = SampleReport();
  report.FatalEvent = true;
  auto card = platform::json::Encode(notifs::reportCard(report));
  ASSERT_TRUE(card);
  // The bracket at the end of the match pins the result as the last fact, directly after the
  // duration when no departures were asked for.
  EXPECT_THAT(*card, HasSubstr(R"({"title":"Durée","value":"1h2m3.5s"},)"
                               R"({"title":"Résultat","value":"échec : un événement fatal, que )"
                               R"(LOG_LEVEL ne montre pas"}])"));
  EXPECT_EQ(notifs::reportMessage(report).Text, notifs::reportMessage(SampleReport()).Text);
}

// The setting "workflows" wins for any host; otherwise the host decides. It must end in a known
// domain at a label boundary, so notlogic.azure.com does not match, and neither does a host that
// merely begins with logic.azure.com. Letter case and an explicit port make no difference, and an
// address that cannot be parsed gives false.
TEST_F(Workflows, ChosenBySettingOrByTheWorkflowsHosts) {
  struct Case {
    std::string format, url;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"classic", "https://acme.webhook.office.com/webhookb2/x", false},
           {"workflows", "https://acme.webhook.office.com/webhookb2/x", true},
           {"classic", "https://prod-12.westeurope.logic.azure.com:443/workflows/x", true},
           {"classic", "https://default1a2b.03.environment.api.powerplatform.com/x", true},
           {"classic", "https://PROD-1.WestEurope.Logic.Azure.com/workflows/x", true},
           {"classic", "https://logic.azure.com.evil.example/x", false},
           {"classic", "https://notlogic.azure.com/x", false},
           {"classic", "not a url %zz", false},
       }) {
    EXPECT_EQ(notifs::useWorkflows({c.format}, c.url), c.want) << c.format << " " << c.url;
  }
}

TEST_F(Workflows, ReportIsPostedAsTheCard) {
  Answer(202, "");
  // The loopback host is not a Workflows one, so the setting is what selects the card here. An
  // empty 202 answer counts as success, where the classic post would need the body "1".
  EXPECT_TRUE(notifs::Sender(wire_, {"workflows"}).SendTeamsReport(SampleReport(), URL(), log_));
  const auto r = server_.LastRequest();
  EXPECT_EQ(r.method, "POST");
  // The target includes the query, so the signature must reach the webhook unchanged even though
  // it is kept out of the log.
  EXPECT_EQ(r.target, kSecretPath);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, kCard);
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(Workflows, ClassicMessageStaysTheDefault) {
  // The classic post judges the body, so the server has to answer "1" for the send to succeed.
  Answer(200, "1");
  EXPECT_TRUE(notifs::Sender(wire_, {}).SendTeamsReport(SampleReport(), URL(), log_));
  EXPECT_THAT(server_.LastRequest().body, testing::StartsWith(R"({"title":"Résumé pour)"));
}

// Here the status alone decides, the reverse of the classic post: 200 with an empty body succeeds,
// and 500 with the body "1" fails.
TEST_F(Workflows, AnyTwoHundredStatusIsSuccessOthersAreLogged) {
  struct Case {
    int status;
    std::string body;
    bool want;
  };
  for (const Case& c :
       std::vector<Case>{{202, "", true},
                         {200, "", true},
                         {204, "", true},
                         {400, R"({"error":{"code":"InvalidRequestContent"}})", false},
                         {401, "", false},
                         {500, "1", false}}) {
    SCOPED_TRACE(c.status);
    // A server of its own for each case, so the handler and the address belong to that case; the
    // fixture's server takes no part.
    testsupport::LoopbackServer one;
    one.Handle("POST", ".*", [=](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      if (!c.body.empty()) res.set_content(c.body, "application/json");
    });
    err_.Clear();
    EXPECT_EQ(notifs::postWorkflowsMessage(*wire_, notifs::reportCard(SampleReport()),
                                           one.BaseURL() + kSecretPath, log_),
              c.want);
    std::string want_log;
    if (!c.want) {
      // A failed status yields two stamped lines, the first naming the address without path and
      // query, the second repeating the body. For the empty 401 answer the second line holds
      // nothing after the stamp. Success leaves the log empty.
      want_log = "2024/03/05 07:04:09 Erreur pour la requete POST vers '" + one.BaseURL() +
                 "' code de retour HTTP : " + std::to_string(c.status) + "\n" +
                 "2024/03/05 07:04:09 " + c.body + "\n";
    }
    EXPECT_EQ(err_.Text(), want_log);
  }
  // An error status is logged but is not fatal, so no exit may have been recorded over all the
  // cases.
  EXPECT_TRUE(exits_.empty());
}

TEST_F(Workflows, UnreachableWebhookIsFatalWithoutTheCredential) {
  std::string base;
  {
    // The server is destroyed at the end of this block, which leaves an address where nothing
    // listens any more. Its base address is copied out first.
    testsupport::LoopbackServer gone;
    base = gone.BaseURL();
  }
  EXPECT_FALSE(notifs::postWorkflowsMessage(*wire_, notifs::reportCard(SampleReport()),
                                            base + kSecretPath, log_));
  // One exit with status 1 is recorded, and because the callback returns, the post can still
  // report false.
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_THAT(err_.Text(), HasSubstr("Post \"" + base + "\": "));
  for (const char* secret : {"0123abcd", "signature-89", "workflows/"}) {
    EXPECT_THAT(err_.Text(), Not(HasSubstr(secret)));
  }
}

}  // namespace
