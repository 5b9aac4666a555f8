// The pure parts of what the sandbox gained for the job's fleet mode: the query of all
// contacts, per-service latency on the command line, throttling fault rules and the fault
// look-ups of the collection upsert.
#include <gtest/gtest.h>

#include <string>

#include "data.hpp"
#include "options.hpp"
#include "soql.hpp"
#include "state.hpp"

namespace sandbox {
namespace {

// This holds only the member "credentials", without the outer braces, so a test can open the
// object with "{", add its own keys after a comma and close it.
constexpr const char* kCredentials =
    R"("credentials":{"rmm":{"email":"e","password":"p"},)"
    R"("salesforce":{"username":"u","password":"p","security_token":"t"},"teams":{"secret":"s"}})";

// The failure is recorded with EXPECT because gtest's ASSERT macros need a function that returns
// void. The test therefore goes on with an empty Data, and a caller has to check sizes before it
// indexes.
Data MustParse(const std::string& json) {
  std::string error;
  auto data = ParseData(json, error);
  EXPECT_TRUE(data) << error;
  return data ? *data : Data{};
}

TEST(SandboxFleetSoql, RecognisesTheQueryOfAllContactsExactly) {
  // Pins the exact length of the text, so even a changed blank in the query shows up here.
  EXPECT_EQ(kAllContactsQuery.size(), 236u);
  auto parsed = ParseQuery(kAllContactsQuery);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, ParsedQuery::Kind::kAllContacts);
  EXPECT_EQ(parsed->account_id, "");
  // One blank at the end is enough for a refusal: the whole text has to match, not just its
  // beginning.
  EXPECT_FALSE(ParseQuery(std::string(kAllContactsQuery) + " "));
  EXPECT_FALSE(ParseQuery(std::string(kAllContactsQuery) + " AND AccountId = 'x'"));
  // Cuts out ", AccountId", whose comma, blank and nine letters make the 11 characters replaced.
  std::string without_account(kAllContactsQuery);
  without_account.replace(without_account.find(", AccountId"), 11, "");
  EXPECT_FALSE(ParseQuery(without_account));
  // The per-account query still reads as before.
  auto one = ParseQuery(std::string(kContactQueryPrefix) + "001000000000001AAA'");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, ParsedQuery::Kind::kContacts);
}

TEST(SandboxFleetSoql, AllContactsAreThoseOfEveryClientAccountWithTheirAccountId) {
  // Only contacts[0] and contacts[4] should be selected. The others fail on one point each:
  // deactivated, blank address, prospect account, no account, unknown account. contacts[4] names
  // its account by the 15-character Id and must still match the 18-character one.
  Data data = MustParse(std::string("{") + kCredentials + R"(,
    "accounts":[{"Id":"001000000000001AAA","Type":"Client"},{"Id":"001000000000002AAA","Type":"Prospect"},
                {"Id":"001000000000003AAA","Type":"Client"}],
    "contacts":[
      {"Id":"003000000000001AAA","AccountId":"001000000000003AAA","Email":"a@x.fr"},
      {"Id":"003000000000002AAA","AccountId":"001000000000001AAA","Email":"b@x.fr","Statut_du_contact__c":"Contact D\u00e9sactiv\u00e9"},
      {"Id":"003000000000003AAA","AccountId":"001000000000001AAA","Email":" "},
      {"Id":"003000000000004AAA","AccountId":"001000000000002AAA","Email":"d@x.fr"},
      {"Id":"003000000000005AAA","AccountId":"001000000000001","Email":"e@x.fr"},
      {"Id":"003000000000006AAA","Email":"f@x.fr"},
      {"Id":"003000000000007AAA","AccountId":"001000000000009AAA","Email":"g@x.fr"}]})");
  auto all = SelectRecords(data, {ParsedQuery::Kind::kAllContacts, ""});
  // Has to be an ASSERT, since the next lines index into the result.
  ASSERT_EQ(all.size(), 2u);
  // The order is that of the contacts, not of the accounts: contacts[0] comes first although its
  // account is listed last. The argument true adds AccountId to the record.
  EXPECT_EQ(all[0], ContactRecordJson(data.contacts[0], true));
  EXPECT_EQ(all[1], ContactRecordJson(data.contacts[4], true));
  EXPECT_TRUE(all[0].ends_with(R"("Department":null,"AccountId":"001000000000003AAA"})")) << all[0];
  // AccountId comes back as the contact holds it, with 15 characters, not widened to the account's
  // 18.
  EXPECT_TRUE(all[1].ends_with(R"("AccountId":"001000000000001"})")) << all[1];
  // Together, the per-account answers of the client accounts.
  size_t per_account = 0;
  // The prospect account has a contact with an address but should add nothing, so the sum expected
  // is 1 + 0 + 1 = 2.
  for (const char* account : {"001000000000001AAA", "001000000000002AAA", "001000000000003AAA"}) {
    per_account += SelectRecords(data, {ParsedQuery::Kind::kContacts, account}).size();
  }
  EXPECT_EQ(per_account, all.size());
  // Without the second argument the record has no AccountId key, which keeps the per-account
  // answer apart from the new one.
  EXPECT_EQ(ContactRecordJson(data.contacts[0]).find("AccountId"), std::string::npos);
}

TEST(SandboxFleetOptions, LatencyForAllServicesOrEachItsOwn) {
  std::string error;
  auto all = ParseOptions({"--data", "d", "--latency-ms", "7"}, error);
  ASSERT_TRUE(all) << error;
  EXPECT_EQ(all->latency_ms, 7);
  // A bare number applies whatever name is asked for, even "other".
  for (const char* service : {"rmm", "salesforce", "teams", "sandbox", "other"}) {
    EXPECT_EQ(all->LatencyMs(service), 7) << service;
  }
  EXPECT_TRUE(all->AnyLatency());

  auto named = ParseOptions({"--data", "d", "--latency-ms", "rmm=5,salesforce=20"}, error);
  ASSERT_TRUE(named) << error;
  // The list form leaves the general value at 0, and that is what a service missing from the list
  // gets.
  EXPECT_EQ(named->latency_ms, 0);
  EXPECT_EQ(named->LatencyMs("rmm"), 5);
  EXPECT_EQ(named->LatencyMs("salesforce"), 20);
  EXPECT_EQ(named->LatencyMs("teams"), 0);
  EXPECT_EQ(named->LatencyMs("sandbox"), 0);
  EXPECT_TRUE(named->AnyLatency());

  auto zero = ParseOptions({"--data", "d", "--latency-ms", "teams=0,rmm=0,salesforce=0"}, error);
  ASSERT_TRUE(zero) << error;
  // What counts is a value above zero, not whether the option was given.
  EXPECT_FALSE(zero->AnyLatency());
  auto none = ParseOptions({"--data", "d"}, error);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->AnyLatency());
  // The last --latency-ms counts.
  auto last = ParseOptions({"--data", "d", "--latency-ms", "rmm=5", "--latency-ms", "3"}, error);
  ASSERT_TRUE(last);
  // The bare 3 replaces the earlier list as a whole; rmm=5 does not survive as an exception to it.
  EXPECT_EQ(last->LatencyMs("rmm"), 3);
  EXPECT_EQ(last->LatencyMs("teams"), 3);

  // Covers a repeated or unknown service, a missing name or number, stray commas, a wrong
  // separator, upper case, a unit, and numbers below zero or over the limit, in both forms where
  // that applies.
  for (const char* bad : {"rmm=5,rmm=6", "db=5", "rmm=", "=5", "rmm=5,", ",rmm=5", "rmm=-1",
                          "rmm=600001", "rmm=5;teams=1", "RMM=5", "-1", "600001", "5ms"}) {
    EXPECT_FALSE(ParseOptions({"--data", "d", "--latency-ms", bad}, error)) << bad;
    EXPECT_NE(error.find("--latency-ms"), std::string::npos) << error;
  }
  EXPECT_NE(std::string(kUsage).find("rmm=N,salesforce=N,teams=N"), std::string::npos);
}

TEST(SandboxFleetData, ReadsRetryAfterAsSecondsOrText) {
  Data data = MustParse(std::string("{") + kCredentials + R"(,"faults":[
    {"endpoint":"sf.query","status":429,"retry_after":3,"times":2},
    {"endpoint":"rmm.agents","status":503,"retry_after":"Wed, 21 Oct 2026 07:28:00 GMT"},
    {"endpoint":"teams","status":503},
    {"endpoint":"teams","status":503,"retry_after":null}]})");
  ASSERT_EQ(data.faults.size(), 4u);
  // The number 3 is kept as the text "3", so seconds and a date share one field. An absent value
  // and null both become empty text.
  EXPECT_EQ(data.faults[0].retry_after, "3");
  EXPECT_EQ(data.faults[1].retry_after, "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(data.faults[2].retry_after, "");
  EXPECT_EQ(data.faults[3].retry_after, "");
  // Each is valid JSON pasted in without quotes, so the refusal has to come from the check of the
  // value and not from the JSON syntax.
  for (const char* bad : {"true", "-1", "[1]"}) {
    std::string error;
    EXPECT_FALSE(ParseData(std::string("{") + kCredentials +
                               R"(,"faults":[{"endpoint":"teams","retry_after":)" + bad + "}]}",
                           error))
        << bad;
    EXPECT_NE(error.find("retry_after"), std::string::npos) << error;
  }
}

TEST(SandboxFleetState, FaultLookUpsOfTheCollectionUpsert) {
  Data data = MustParse(std::string("{") + kCredentials + R"(,"faults":[
    {"endpoint":"sf.upsert","id":"A","status":500,"times":1},
    {"endpoint":"sf.upsert","status":503},
    {"endpoint":"sf.collection_upsert","id":"B","status":429,"times":1},
    {"endpoint":"sf.collection_upsert","id":"C","status":0,"after":1}]})");
  // The rules are used up as they are taken, so all the calls below share one State and their
  // order matters.
  State state(data);
  // A record takes only the rules that name it.
  EXPECT_FALSE(state.TakeRecordFault("sf.upsert", "Z"));
  auto a = state.TakeRecordFault("sf.upsert", "A");
  ASSERT_TRUE(a);
  // 500 shows that the rule naming A was taken, not the 503 rule that has no Id.
  EXPECT_EQ(a->status, 500);
  EXPECT_FALSE(state.TakeRecordFault("sf.upsert", "A"));  // used up
  // The single call still takes the rule without an Id.
  auto single = state.TakeFault("sf.upsert", "A");
  // The rule for A had times 1 and is spent, so the look-up moves on to the next one that fits.
  ASSERT_TRUE(single);
  EXPECT_EQ(single->status, 503);
  // A whole collection: a rule with an Id applies when one of the records has it.
  EXPECT_FALSE(state.TakeFaultForAny("sf.collection_upsert", {"X", "Y"}));
  // B is second in the list, so a match on any position must do.
  auto b = state.TakeFaultForAny("sf.collection_upsert", {"X", "B"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 429);
  EXPECT_FALSE(state.TakeFaultForAny("sf.collection_upsert", {"B"}));
  // Three collection calls came before this one, but none held C, so they did not count towards
  // its "after". This call is the one let through and the next gets the fault.
  EXPECT_FALSE(state.TakeFaultForAny("sf.collection_upsert", {"C"}));  // let through once
  EXPECT_TRUE(state.TakeFaultForAny("sf.collection_upsert", {"C"}));
}

TEST(SandboxFleetState, CollectionWritesAreStoredAsSingleUpsertsAre) {
  Data data = MustParse(std::string("{") + kCredentials + "}");
  State single(data);
  State collection(data);
  single.UpsertAsset("A", R"({"Name":"a"})", {{"Name", R"("a")"}});
  single.UpsertAsset("B", R"({"Name":"b"})", {{"Name", R"("b")"}});
  // The third write gives A only a new field, so it tests a change to a stored asset rather than a
  // creation.
  single.UpsertAsset("A", R"({"RAM__c":8})", {{"RAM__c", "8"}});
  auto first = collection.UpsertAssets({{"A", R"({"Name":"a"})", {{"Name", R"("a")"}}},
                                        {"B", R"({"Name":"b"})", {{"Name", R"("b")"}}}});
  auto second = collection.UpsertAssets({{"A", R"({"RAM__c":8})", {{"RAM__c", "8"}}}});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].created && first[1].created);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].created);
  // An update has to answer with the Id handed out at creation.
  EXPECT_EQ(second[0].id, first[0].id);
  const std::string a = single.ToJson(), b = collection.ToJson();
  // Compares everything before the "requests" key; what follows it is left out of the comparison.
  EXPECT_EQ(a.substr(0, a.find("\"requests\"")), b.substr(0, b.find("\"requests\"")));
}

}  // namespace
}  // namespace sandbox
