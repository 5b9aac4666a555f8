// What departures decide, before anything is sent: which computers are retired and which users
// disabled, and when a guard holds an account back.

#include "run/departures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace brindlesync {
namespace {

using Ids = std::vector<std::string>;

// An account read whole, with these agents listed, these users listed and these contacts
// written.
AccountReads Whole(Ids agents, std::vector<rmm::User> users = {}, Ids written = {}) {
  AccountReads r;
  r.agentsRead = r.usersRead = r.contactsRead = true;
  r.agents = std::move(agents);
  r.users = std::move(users);
  r.written = std::move(written);
  return r;
}

rmm::User User(std::string id, bool enabled = true) {
  rmm::User u;
  u.ID = std::move(id);
  u.Enable = enabled;
  u.RoleID = 3;
  return u;
}

TEST(DeparturesTest, ContactIdsAreFifteenOrEighteenLettersAndDigitsFrom003) {
  struct Case {
    std::string id;
    bool contact;
  };
  for (const Case& c : std::vector<Case>{{"0035E00001Ct001QAK", true},
                                         {"0035E00001Ct001", true},
                                         {"0015E00001Dm001QAK", false},
                                         {"0035E00001Ct001Q", false},
                                         {"0035E00001Ct00-QAK", false},
                                         {"rmm-user-7", false},
                                         {"", false}}) {
    EXPECT_EQ(isContactID(c.id), c.contact) << c.id;
  }
}

TEST(DeparturesTest, GuardsHoldEmptyListingsAndLargeSharesUnlessLifted) {
  struct Case {
    std::size_t departing, base;
    bool noneListed;
    std::int64_t percent;
    HeldBy held;
  };
  for (const Case& c : std::vector<Case>{
           {1, 1, true, 50, HeldBy::emptyListing},  // however few
           {1, 1, true, 100, HeldBy::nothing},      // 100 lifts it
           {2, 2, false, 50, HeldBy::nothing},      // two records are never held
           {3, 6, false, 50, HeldBy::nothing},      // exactly the share
           {3, 5, false, 50, HeldBy::share},        // beyond it
           {3, 3, false, 99, HeldBy::share},
           {3, 3, false, 100, HeldBy::nothing},
           {3, 100, false, 0, HeldBy::share},     // 0: any departure beyond two is held
           {0, 0, true, 50, HeldBy::nothing}}) {  // nothing in service, nothing to hold
    EXPECT_EQ(guardFor(c.departing, c.base, c.noneListed, c.percent), c.held)
        << c.departing << "/" << c.base << " none listed " << c.noneListed << " at " << c.percent;
  }
}

TEST(DeparturesTest, RetiresWhatNoAccountListedAndNeverAMovedComputer) {
  const std::map<std::string, AccountReads> accounts = {
      {"A", Whole({"a1", "a2"})}, {"B", Whole({"b1", "moved"})},  // "moved" left A for B
  };
  const std::map<std::string, Ids> inService = {{"A", {"a1", "a2", "gone", "moved"}},
                                                {"B", {"b1"}}};
  const auto decisions = decideRetirements(accounts, inService, 50);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].accountID, "A");
  EXPECT_EQ(decisions[0].departing, Ids{"gone"});
  // Its two listed computers and the one gone; the moved one is in service under B.
  EXPECT_EQ(decisions[0].base, 3u);
  EXPECT_EQ(decisions[0].held, HeldBy::nothing);
}

// A record in service without an external Id was made by hand: not the job's to retire, and not
// a failed retirement either.
TEST(DeparturesTest, ARecordWithoutAnExternalIdIsNotRetired) {
  const std::map<std::string, AccountReads> accounts = {{"A", Whole({"a1"})}};
  const auto decisions = decideRetirements(accounts, {{"A", {"a1", "", "gone"}}}, 100);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].departing, Ids{"gone"});
  EXPECT_TRUE(decideRetirements(accounts, {{"A", {"a1", ""}}}, 100).empty());
}

TEST(DeparturesTest, RetirementsOfAnAccountNotReadWholeAreNotDecided) {
  for (bool AccountReads::*read :
       {&AccountReads::agentsRead, &AccountReads::usersRead, &AccountReads::contactsRead}) {
    std::map<std::string, AccountReads> accounts = {{"A", Whole({"a1"})}};
    accounts["A"].*read = false;
    EXPECT_TRUE(decideRetirements(accounts, {{"A", {"a1", "gone"}}}, 100).empty());
    EXPECT_TRUE(decideDisablings(accounts, 100).empty());
  }
  // An account of the query that the loop never recorded (stopped, or not handled) neither.
  EXPECT_TRUE(decideRetirements({}, {{"A", {"gone"}}}, 100).empty());
}

// The query may or may not have seen the run's own upserts (fleet mode reads beside the last
// ones): the decision is the same.
TEST(DeparturesTest, RetirementsDoNotDependOnWhetherTheQuerySawTheUpserts) {
  const std::map<std::string, AccountReads> accounts = {{"A", Whole({"new-1", "new-2", "a1"})}};
  const auto before = decideRetirements(accounts, {{"A", {"a1", "g1", "g2", "g3"}}}, 50);
  const auto after =
      decideRetirements(accounts, {{"A", {"a1", "g1", "g2", "g3", "new-1", "new-2"}}}, 50);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(before[0].departing, after[0].departing);
  EXPECT_EQ(before[0].base, 6u);
  EXPECT_EQ(after[0].base, 6u);
  EXPECT_EQ(before[0].held, HeldBy::nothing);  // 3 of 6
  EXPECT_EQ(after[0].held, HeldBy::nothing);
}

TEST(DeparturesTest, RetirementGuardsHoldTheirAccountOnly) {
  const std::map<std::string, AccountReads> accounts = {
      {"Empty", Whole({})},                  // the RMM listed nothing
      {"Most", Whole({"m1"})},               // 3 of 4 gone
      {"Fine", Whole({"f1", "f2", "f3"})}};  // 1 of 4 gone
  const std::map<std::string, Ids> inService = {
      {"Empty", {"e1"}}, {"Most", {"m1", "m2", "m3", "m4"}}, {"Fine", {"f1", "f2", "f3", "f4"}}};
  std::map<std::string, HeldBy> held;
  for (const auto& d : decideRetirements(accounts, inService, 50)) held[d.accountID] = d.held;
  EXPECT_EQ(held, (std::map<std::string, HeldBy>{{"Empty", HeldBy::emptyListing},
                                                 {"Fine", HeldBy::nothing},
                                                 {"Most", HeldBy::share}}));
  for (const auto& d : decideRetirements(accounts, inService, 100)) {
    EXPECT_EQ(d.held, HeldBy::nothing) << d.accountID;
  }
}

TEST(DeparturesTest, DisablesEnabledContactUsersWrittenNowhere) {
  const std::map<std::string, AccountReads> accounts = {
      {"A", Whole({},
                  {User("0035E00001Ct001QAK"),         // written under A: stays
                   User("0035E00001Ct002QAK"),         // left: disabled
                   User("0035E00001Ct003QAK", false),  // already disabled: untouched
                   User("technicien-1"),               // not created by the job: untouched
                   User("0035E00001Ct004")},           // moved to B, written in 18 characters
                  {"0035E00001Ct001QAK"})},
      {"B", Whole({}, {}, {"0035E00001Ct004QAK"})}};
  const auto decisions = decideDisablings(accounts, 100);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].accountID, "A");
  EXPECT_EQ(decisions[0].departing, Ids{"0035E00001Ct002QAK"});
  EXPECT_EQ(decisions[0].base, 3u);  // the enabled users with a contact Id
}

TEST(DeparturesTest, TheShareGuardHoldsDisablingsToo) {
  std::vector<rmm::User> users;
  for (const char* id :
       {"0035E00001Ct001QAK", "0035E00001Ct002QAK", "0035E00001Ct003QAK", "0035E00001Ct004QAK"}) {
    users.push_back(User(id));
  }
  const std::map<std::string, AccountReads> accounts = {
      {"A", Whole({}, users, {"0035E00001Ct001QAK"})}};
  const auto held = decideDisablings(accounts, 50);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].held, HeldBy::share);
  EXPECT_EQ(held[0].departing.size(), 3u);
  EXPECT_EQ(decideDisablings(accounts, 75)[0].held, HeldBy::nothing);
}

}  // namespace
}  // namespace brindlesync
