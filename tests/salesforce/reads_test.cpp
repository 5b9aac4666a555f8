#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/output.hpp"
#include "platform/progress.hpp"
#include "salesforce/fixture.hpp"
#include "salesforce/listAccounts.hpp"

namespace salesforce {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr char kAccountTarget[] =
    "/services/data/v51.0/query?q=SELECT+Id%2C+Name%2C+BillingAddress%2C+Siren__c%2C+"
    "VATNumber__c%2C+Phone%2C+Website%2C+ParentId%2C+Relation__c+FROM+Account+WHERE+%28Type+%3D+"
    "%27Client%27+OR+Type+%3D+%27Institutionnel%27+OR+Type+%3D+%27Particulier%27++OR+Type+%3D+"
    "%27Prospect%27%29";

constexpr char kContactTarget[] =
    "/services/data/v51.0/query?q=SELECT+Id%2C+FirstName%2C+LastName%2C+Email%2C+Phone%2C+"
    "MobilePhone%2C+Fax%2C+Title%2C+Department+FROM+Contact+WHERE+Statut_du_contact__c+%21%3D+"
    "%27Contact+D%C3%A9sactiv%C3%A9%27+AND+Email+%21%3D+null+AND+Email+%21%3D+%27%27+AND+Email+"
    "%21%3D+%27+%27+AND+Account.Type+%3D+%27Client%27+AND+AccountId+%3D+%270015g00000XyZaBAAV%27";

constexpr char kPage2[] = "/services/data/v51.0/query/01gD0000002HU6KIAW-2000";
constexpr char kPage3[] = "/services/data/v51.0/query/01gD0000002HU6KIAW-4000";

// One answer page holding records with the given Ids; its totalSize is `total`, by default the
// page's own records when it is the only one, else 6.
std::string Page(const std::vector<std::string>& ids, const std::string& next = "",
                 int total = -1) {
  if (total < 0) total = next.empty() ? static_cast<int>(ids.size()) : 6;
  std::string records;
  for (const std::string& id : ids) {
    if (!records.empty()) records += ",";
    records += R"({"attributes":{"type":"Account"},"Id":")" + id + R"(","Name":"Name )" + id +
               R"(","LastName":"Last )" + id + R"("})";
  }
  std::string done = next.empty() ? "true" : "false";
  std::string nextMember = next.empty() ? "" : R"(,"nextRecordsUrl":")" + next + "\"";
  return R"({"totalSize":)" + std::to_string(total) + R"(,"done":)" + done + nextMember +
         R"(,"records":[)" + records + "]}";
}

constexpr char kRefusal[] = R"([{"message":"boom","errorCode":"SERVER_ERROR"}])";
constexpr char kRefusalText[] =
    "[larkspur] Error. http code: 500 Error Message:  boom Error Code: "
    "SERVER_ERROR";

class ReadsTest : public sftest::SalesforceTest {
 protected:
  // Serves the first page at the query address and the others at their paths; a page given as
  // empty text is refused with status 500.
  void Serve(const std::map<std::string, std::string>& pages) {
    auto answer = [pages](const std::string& key, httplib::Response& res) {
      auto it = pages.find(key);
      if (it == pages.end() || it->second.empty()) {
        res.status = 500;
        res.set_content(kRefusal, "application/json");
        return;
      }
      res.set_content(it->second, "application/json");
    };
    server_.Handle("GET", "/services/data/v51\\.0/query",
                   [answer](const httplib::Request&, httplib::Response& res) { answer("", res); });
    server_.Handle(
        "GET", "/services/data/v51\\.0/query/.+",
        [answer](const httplib::Request& req, httplib::Response& res) { answer(req.path, res); });
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }

  AccountRead Read() {
    return FullList(*Cli, platform::Terminal{&bar_, &barEnd_, [] { return 100; }});
  }
  std::map<std::string, Account> List() { return Read().accounts; }
  std::map<std::string, Contact> Contacts(std::string_view accountID) {
    return GetContacts(*Cli, accountID).contacts;
  }

  platform::StringOutput bar_;
  platform::StringOutput barEnd_;
};

std::vector<std::string> Keys(const auto& table) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : table) keys.push_back(k);
  return keys;
}

TEST_F(ReadsTest, FullListSendsTheAccountQueryAndShowsTheBar) {
  Serve({{"", Page({"001A", "001B"})}});
  auto accounts = List();
  EXPECT_THAT(Targets(), ElementsAre(kAccountTarget));
  EXPECT_THAT(Keys(accounts), ElementsAre("001A", "001B"));
  EXPECT_EQ(accounts["001B"].Name, "Name 001B");
  EXPECT_THAT(bar_.Text(), HasSubstr("SalesForce API Getter 100% |"));
  EXPECT_THAT(bar_.Text(), HasSubstr("(2/2, "));
  EXPECT_EQ(barEnd_.Text(), "\n");
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ReadsTest, FullListKeepsTheLaterOfTwoRecordsWithOneId) {
  Serve({{"", R"({"done":true,"records":[{"Id":"001A","Name":"first"},{"Name":"no id"},)"
              R"({"Id":"001A","Name":"second"},{"Name":"no id either"}]})"}});
  auto accounts = List();
  EXPECT_THAT(Keys(accounts), ElementsAre("", "001A"));
  EXPECT_EQ(accounts["001A"].Name, "second");
  EXPECT_EQ(accounts[""].Name, "no id either");
  EXPECT_THAT(bar_.Text(), HasSubstr("(4/4, "));
}

TEST_F(ReadsTest, FullListOfNoAccountCompletesAnEmptyBar) {
  Serve({{"", R"({"totalSize":0,"done":true,"records":[]})"}});
  EXPECT_THAT(List(), IsEmpty());
  EXPECT_THAT(bar_.Text(), HasSubstr("(0/0, "));
  EXPECT_EQ(barEnd_.Text(), "\n");
}

TEST_F(ReadsTest, FullListFailureIsLoggedWithoutBar) {
  Serve({{"", ""}});
  const AccountRead read = Read();
  EXPECT_THAT(read.accounts, IsEmpty());
  EXPECT_FALSE(read.whole);
  EXPECT_THAT(Errors(), ElementsAre(std::string("Failed to query Salesforce with : ") +
                                    std::string(accountQuery) + ", err : " + kRefusalText));
  EXPECT_EQ(bar_.Text(), "");
  EXPECT_EQ(barEnd_.Text(), "");
}

TEST_F(ReadsTest, FullListWithoutSessionSendsNothing) {
  Cli->sessionID.clear();
  EXPECT_THAT(List(), IsEmpty());
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_THAT(Errors(), ElementsAre(std::string("Failed to query Salesforce with : ") +
                                    std::string(accountQuery) + ", err : authentication failure"));
  EXPECT_EQ(bar_.Text(), "");
}

TEST_F(ReadsTest, FullListReadsEveryPage) {
  Serve({{"", Page({"001A", "001B"}, kPage2)},
         {kPage2, Page({"001C", "001D"}, kPage3)},
         {kPage3, Page({"001E", "001F"})}});
  const AccountRead read = Read();
  EXPECT_TRUE(read.whole);
  const auto& accounts = read.accounts;
  EXPECT_THAT(Targets(), ElementsAre(kAccountTarget, kPage2, kPage3));
  EXPECT_THAT(Keys(accounts), ElementsAre("001A", "001B", "001C", "001D", "001E", "001F"));
  // The bar counts the records of all pages.
  EXPECT_THAT(bar_.Text(), HasSubstr("(6/6, "));
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ReadsTest, FullListKeepsThePagesReadBeforeAFailedOne) {
  Serve({{"", Page({"001A", "001B"}, kPage2)}, {kPage2, ""}, {kPage3, Page({"001E"})}});
  const AccountRead read = Read();
  EXPECT_FALSE(read.whole);
  const auto& accounts = read.accounts;
  EXPECT_THAT(Targets(), ElementsAre(kAccountTarget, kPage2));
  EXPECT_THAT(Keys(accounts), ElementsAre("001A", "001B"));
  EXPECT_THAT(Errors(), ElementsAre(std::string("Failed to query Salesforce with : ") + kPage2 +
                                    ", err : " + kRefusalText));
  EXPECT_THAT(bar_.Text(), HasSubstr("(2/2, "));
}

// A next page that was already read in this reading ends it as a failing page does: the
// error line names the page, and the pages read so far are kept.
TEST_F(ReadsTest, ANextPageReadBeforeEndsThePaging) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> pages;
    std::vector<std::string> targets;
    std::vector<std::string> keys;
    std::string again;
  };
  const Case cases[] = {
      {"page pointing at itself",
       {{"", Page({"001A"}, kPage2)}, {kPage2, Page({"001B"}, kPage2)}},
       {kAccountTarget, kPage2},
       {"001A", "001B"},
       kPage2},
      {"A to B to A",
       {{"", Page({"001A"}, kPage2)},
        {kPage2, Page({"001B"}, kPage3)},
        {kPage3, Page({"001C"}, kPage2)}},
       {kAccountTarget, kPage2, kPage3},
       {"001A", "001B", "001C"},
       kPage2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    leveled_.Clear();
    Serve(c.pages);
    auto accounts = List();
    EXPECT_EQ(Targets(), c.targets);
    EXPECT_EQ(Keys(accounts), c.keys);
    EXPECT_THAT(Errors(), ElementsAre("Failed to query Salesforce with : " + c.again +
                                      ", err : next records page already read"));
  }
}

TEST_F(ReadsTest, GetContactsStopsAtANextPageReadBefore) {
  Serve({{"", Page({"003A"}, kPage2)},
         {kPage2, Page({"003B"}, kPage3)},
         {kPage3, Page({"003C"}, kPage2)}});
  EXPECT_THAT(Keys(Contacts("001")), ElementsAre("003A", "003B", "003C"));
  EXPECT_EQ(server_.RequestCount(), 3u);
  EXPECT_THAT(Errors(), ElementsAre(std::string("next records page already read") +
                                    "during request salesforce:" + kPage2));
}

TEST_F(ReadsTest, NotDoneWithoutNextPageStops) {
  Serve({{"", R"({"done":false,"records":[{"Id":"001A"}]})"}});
  EXPECT_THAT(Keys(List()), ElementsAre("001A"));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(ReadsTest, GetContactsSendsTheContactQuery) {
  Serve({{"", Page({"003A", "003B"})}});
  auto contacts = Contacts("0015g00000XyZaBAAV");
  EXPECT_THAT(Targets(), ElementsAre(kContactTarget));
  EXPECT_THAT(Keys(contacts), ElementsAre("003A", "003B"));
  EXPECT_EQ(contacts["003A"].OrgID, "0015g00000XyZaBAAV");
  EXPECT_EQ(contacts["003A"].LastName, "Last 003A");
  EXPECT_THAT(Errors(), IsEmpty());
}

TEST_F(ReadsTest, GetContactsEscapesTheAccountId) {
  Serve({{"", Page({"003A"})}});
  auto contacts = Contacts("x' OR Name != '");
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_THAT(server_.LastRequest().target,
              testing::EndsWith("AccountId+%3D+%27x%5C%27+OR+Name+%21%3D+%5C%27%27"));
  // The table keeps the Id as it was given.
  EXPECT_EQ(contacts["003A"].OrgID, "x' OR Name != '");
}

TEST_F(ReadsTest, GetContactsFailureIsLoggedWithoutBlanks) {
  Serve({{"", ""}});
  const ContactRead read = GetContacts(*Cli, "0015g00000XyZaBAAV");
  EXPECT_THAT(read.contacts, IsEmpty());
  EXPECT_FALSE(read.whole);
  EXPECT_THAT(Errors(), ElementsAre(std::string(kRefusalText) + "during request salesforce:" +
                                    contactQuery("0015g00000XyZaBAAV")));
}

TEST_F(ReadsTest, GetContactsReadsEveryPageAndKeepsThoseBeforeAFailure) {
  Serve({{"", Page({"003A"}, kPage2, 3)},
         {kPage2, Page({"003B"}, kPage3, 3)},
         {kPage3, Page({"003C"}, "", 3)}});
  const ContactRead whole = GetContacts(*Cli, "001");
  EXPECT_THAT(Keys(whole.contacts), ElementsAre("003A", "003B", "003C"));
  EXPECT_TRUE(whole.whole);

  server_.ClearRequests();
  Serve({{"", Page({"003A"}, kPage2)}, {kPage2, ""}});
  const ContactRead part = GetContacts(*Cli, "001");
  EXPECT_THAT(Keys(part.contacts), ElementsAre("003A"));
  EXPECT_FALSE(part.whole);
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_THAT(Errors(),
              ElementsAre(std::string(kRefusalText) + "during request salesforce:" + kPage2));
}

// A later page that says it is the last, while the pages hold fewer records than the first
// answer's totalSize, cut the result short: the read failed, as it would have on a failing page.
TEST_F(ReadsTest, PagesThatHoldFewerRecordsThanTheTotalAreAFailedRead) {
  Serve({{"", Page({"003A"}, kPage2, 3)}, {kPage2, R"({"totalSize":3,"done":true,"records":[]})"}});
  const ContactRead part = GetContacts(*Cli, "001");
  EXPECT_THAT(Keys(part.contacts), ElementsAre("003A"));
  EXPECT_FALSE(part.whole);
  EXPECT_THAT(Errors(), ElementsAre("the pages hold 1 records where the answer's totalSize says "
                                    "3during request salesforce:" +
                                    contactQuery("001")));

  server_.ClearRequests();
  Serve({{"", Page({"001A", "001B"}, "", 5)}});
  const AccountRead accounts = Read();
  EXPECT_THAT(Keys(accounts.accounts), ElementsAre("001A", "001B"));
  EXPECT_FALSE(accounts.whole);

  // More records than the total (a record added between the pages) is no loss.
  server_.ClearRequests();
  Serve({{"", Page({"003A"}, kPage2, 1)}, {kPage2, Page({"003B"}, "", 1)}});
  EXPECT_TRUE(GetContacts(*Cli, "001").whole);
}

}  // namespace
}  // namespace salesforce
