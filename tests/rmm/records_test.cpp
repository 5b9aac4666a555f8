/*
 * Pins down the JSON form of the RMM records in both directions, and the comparison that decides
 * whether a user needs writing. Encoding is checked as exact text, including member order and the
 * difference between an unset and an empty member. Decoding is checked mostly on faulty input,
 * because a failed decode still leaves behind what it had read, and how much depends on the kind
 * of fault. Each test works on the records directly, without a client or server.
 */
#include "rmm/records.hpp"
#include "platform/json/json_decode.hpp"
#include "rmm/updateUsers.hpp"

#include <gtest/gtest.h>

namespace rmm {
namespace {

using platform::DateTimeUTC;
using platform::ParseRFC3339;

TEST(RecordsEncodeTest, OrganizationFromAnAccount) {
  Organization org;
  org.ID = "001A";
  org.OrgID = "001P";
  org.Name = "Dupont & Fils <SARL>";
  org.Address = "1 rue de la Paix";
  org.PostalCode = 75001;
  org.City = "Paris";
  org.Siren = 123456789;
  org.TVA = "FR12123456789";
  org.Phone = "+33 1 23 45 67 89";
  org.Web = "https://dupont.example";
  auto body = json::Encode(org);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body,
            R"({"id":"001A","id_organization":"001P","rmm_token":"",)"
            R"("name":"Dupont \u0026 Fils \u003cSARL\u003e","address":"1 rue de la Paix",)"
            R"("postal_code":75001,"city":"Paris","siren_number":123456789,)"
            R"("tva_number":"FR12123456789","phone":"+33 1 23 45 67 89",)"
            R"("web_site":"https://dupont.example","logo":null,"agent_count":0,)"
            R"("agent_count_server":0,"agent_count_workstation":0,"Users":null,"Agents":null})");

  org.PostalCode = 1000;  // read from "01000": no leading zero travels
  // A map that is set but empty is written as {}, whereas the unset one above is written as null.
  org.Users = std::map<std::string, User>{};
  org.Agents = std::map<std::string, Agent>{};
  body = json::Encode(org);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(R"("postal_code":1000,)"), std::string::npos);
  EXPECT_NE(body->find(R"("Users":{},"Agents":{}})"), std::string::npos);
}

// The head is the same in all three encodings, so only the avatar varies: unset gives null, set
// but empty gives "", and bytes give base64. The four bytes 0x89 P N G become eight characters,
// the last two of them padding.
TEST(RecordsEncodeTest, UserFromAContact) {
  User user;
  user.ID = "003C";
  user.OrgID = "001A";
  user.AgentID = "ag-1";
  user.RoleID = 2;
  user.Enable = true;
  user.Email = "jean@dupont.example";
  user.Firstname = "Jean";
  user.Lastname = "Dupont";
  user.Phone = "01";
  user.Mobile = "06";
  user.Fax = "09";
  user.Function = "CEO";
  user.Service = "R&D";
  const std::string head =
      R"({"id":"003C","id_organization":"001A","id_inventory_agent":"ag-1","id_role":2,)"
      R"("id_user_type":0,"enable":true,"email":"jean@dupont.example","firstname":"Jean",)"
      R"("lastname":"Dupont","phone_number":"01","mobile_number":"06","fax_number":"09",)"
      R"("function":"CEO","service":"R\u0026D","reset_token":"","role_name":"",)";
  EXPECT_EQ(*json::Encode(user), head + R"("avatar":null})");
  user.Avatar = json::Bytes{};
  EXPECT_EQ(*json::Encode(user), head + R"("avatar":""})");
  user.Avatar = json::Bytes{0x89, 'P', 'N', 'G'};
  EXPECT_EQ(*json::Encode(user), head + R"("avatar":"iVBORw=="})");
}

TEST(RecordsEncodeTest, LoginForm) {
  EXPECT_EQ(*json::Encode(LoginForm{"a@b.example", "p\"w<"}),
            R"({"email":"a@b.example","password":"p\"w\u003c"})");
}

// The member name matches in any case and unknown members are skipped. Both {} and null decode
// without error and leave the token empty, so success alone does not mean that there is a token.
TEST(RecordsDecodeTest, LoginAnswers) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"token":"abc","expires":3600,"user":{"id":1}})", "abc"},
      {R"({"Token":"cap"})", "cap"},
      {R"({"TOKEN":"upper"})", "upper"},
      {R"({})", ""},
      {R"(null)", ""},
  };
  for (const auto& [body, token] : cases) {
    LoginResponse r;
    EXPECT_TRUE(json::Decode(body, r)) << body;
    EXPECT_EQ(r.Token, token) << body;
  }
  // A wrong type at the top, text that is not JSON, an empty body and a number for the token are
  // all errors, and the token stays empty in each case.
  for (std::string_view bad :
       {R"(["abc"])", R"("abc")", "<html><body>Bad gateway</body></html>", "", R"({"token":5})"}) {
    LoginResponse r;
    EXPECT_FALSE(json::Decode(bad, r)) << bad;
    EXPECT_EQ(r.Token, "") << bad;
  }
}

// Mixes good entries with faults: a frequency too large for its field, an agent without an Id, and
// a null in the list. Null, empty and missing lists appear side by side so that the test can tell
// them apart.
constexpr std::string_view kAgents = R"([
  {"id":"a1","id_organization":"o","id_users":"u1","id_inventory_label":4,"alive":true,
   "data":{"hostname":"pc-1","cpu":[{"model":"i7","frequency":70000,"physical_cores":4,
                                     "logical_cores":8}],
           "ram":[{"capacity":8589934592},{"capacity":8589934592,"frequency":3200}],
           "disk":[{"capacity":512110190592,"partitions_count":3}],
           "networks":[{"enable":true,"ips":["10.0.0.2"],"dns":null,"gateway":[]}],
           "usernames":["jean","admin"],"is_server":false,"reboot_needed":true,
           "installed_date":"2023-04-05T06:07:08.5+02:00","last_boot_time":null,
           "updates":[{"hotfix_id":"KB1","installed_date":"2024-01-02T03:04:05Z"}]}},
  {"id_organization":"o","data":{"hostname":"no-id","cpu":null}},
  null,
  {"id":"a4","data":{"hostname":"pc-4"}}
])";

TEST(RecordsDecodeTest, AgentListWithFaults) {
  std::vector<Agent> agents;
  auto r = json::Decode(kAgents, agents);
  // The frequency does not fit an int16: an error, but everything else is read.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("70000"), std::string::npos);
  // The null entry still takes a place in the list, as an agent with default members.
  ASSERT_EQ(agents.size(), 4u);

  const Agent& a = agents[0];
  EXPECT_EQ(a.ID, "a1");
  EXPECT_EQ(a.UserID, "u1");
  EXPECT_EQ(a.LabelID, 4);
  EXPECT_TRUE(a.Alive);
  ASSERT_TRUE(a.Data.CPUs);
  ASSERT_EQ(a.Data.CPUs->size(), 1u);
  EXPECT_EQ((*a.Data.CPUs)[0].Model, "i7");
  // 70000 is above 32767, the largest int16, so this member keeps its default while the ones after
  // it are still read.
  EXPECT_EQ((*a.Data.CPUs)[0].Frequency, 0);
  EXPECT_EQ((*a.Data.CPUs)[0].PhysicalCores, 4);
  EXPECT_EQ((*a.Data.CPUs)[0].LogicalCores, 8);
  ASSERT_TRUE(a.Data.RAMs);
  EXPECT_EQ((*a.Data.RAMs)[1].Capacity, 8589934592);
  EXPECT_EQ((*a.Data.RAMs)[1].Frequency, 3200);
  EXPECT_EQ((*a.Data.Disks)[0].PartsCount, 3);
  const Nic& nic = (*a.Data.Networks)[0];
  EXPECT_EQ(*nic.IPs, std::vector<std::string>{"10.0.0.2"});
  // A null list stays unset, whereas the empty gateway list below is set and has no elements. Code
  // reading these must check for unset before it dereferences them.
  EXPECT_FALSE(nic.DNS);
  ASSERT_TRUE(nic.Gateway);
  EXPECT_TRUE(nic.Gateway->empty());
  EXPECT_FALSE(a.Data.Antivirus);
  EXPECT_EQ(*a.Data.Usernames, (std::vector<std::string>{"jean", "admin"}));
  EXPECT_TRUE(a.Data.RebootNeeded);
  EXPECT_EQ(a.Data.InstalledDate, *ParseRFC3339("2023-04-05T06:07:08.5+02:00"));
  // The offset is kept in seconds: +02:00 is 2 * 3600 = 7200.
  EXPECT_EQ(a.Data.InstalledDate.offset, 7200);
  // A null date is no error and leaves the zero time.
  EXPECT_TRUE(a.Data.LastBootTime.IsZero());
  EXPECT_EQ((*a.Data.Updates)[0].InstalledDate, DateTimeUTC(2024, 1, 2, 3, 4, 5));

  EXPECT_EQ(agents[1].ID, "");
  EXPECT_EQ(agents[1].Data.Hostname, "no-id");
  EXPECT_FALSE(agents[1].Data.CPUs);
  EXPECT_EQ(agents[2].ID, "");
  EXPECT_EQ(agents[2].Data.Hostname, "");
  EXPECT_EQ(agents[3].ID, "a4");
}

// Unlike a number out of range, a malformed date ends the decoding on the spot. The second agent
// keeps the host name read before the date but not the domain or alive flag that follow, and the
// third is never added, so two remain.
TEST(RecordsDecodeTest, MalformedDateStopsTheList) {
  std::vector<Agent> agents;
  auto r = json::Decode(
      R"([{"id":"a1","data":{"installed_date":"2023-04-05T06:07:08Z"}},)"
      R"({"id":"a2","data":{"hostname":"h2","installed_date":"yesterday","domain":"d"},"alive":true},)"
      R"({"id":"a3"}])",
      agents);
  ASSERT_FALSE(r);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].ID, "a1");
  EXPECT_EQ(agents[1].ID, "a2");
  EXPECT_EQ(agents[1].Data.Hostname, "h2");
  EXPECT_EQ(agents[1].Data.Domain, "");
  EXPECT_FALSE(agents[1].Alive);
}

TEST(RecordsDecodeTest, UserLists) {
  std::vector<User> users;
  // These are ordinary literals because \xE9 has to become a single byte, which a raw string would
  // leave as four characters.
  ASSERT_TRUE(
      json::Decode("[{\"id\":\"u1\",\"id_role\":3,\"enable\":false,\"firstname\":\"Ren\xE9\"},"
                   "{\"ID\":\"u2\",\"Id_Role\":1,\"ENABLE\":true,\"avatar\":\"aGk=\"},"
                   "{\"id\":\"u1\",\"id_role\":4}]",
                   users));
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].RoleID, 3);
  // The invalid byte is replaced by U+FFFD, whose UTF-8 form is EF BF BD, and the decode still
  // succeeds.
  EXPECT_EQ(users[0].Firstname, "Ren\xEF\xBF\xBD");  // the Latin-1 byte is not UTF-8
  EXPECT_FALSE(users[0].Avatar);
  EXPECT_EQ(users[1].ID, "u2");
  EXPECT_EQ(users[1].RoleID, 1);
  EXPECT_TRUE(users[1].Enable);
  EXPECT_EQ(*users[1].Avatar, (json::Bytes{'h', 'i'}));
  // Duplicate Ids are all kept; keying them is the caller's business.
  EXPECT_EQ(users[2].ID, "u1");

  std::vector<User> none;
  // A single object where a list is expected is an error and adds nothing, whereas null below
  // counts as an empty list.
  EXPECT_FALSE(json::Decode(R"({"id":"u1"})", none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(json::Decode("<html><body>502</body></html>", none));
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(json::Decode("null", none));
  EXPECT_TRUE(none.empty());
}

// A user listed as the run would write it is no change; any member that differs, or a member the
// listing gives that the write would not (a role name), is one.
TEST(UserChangeTest, AListedUserHoldsTheWriteOnlyMemberForMember) {
  User listed;
  ASSERT_TRUE(platform::json::Decode(
      R"({"id":"0035E00001Ct001QAK","id_organization":"001","id_inventory_agent":"a-1",)"
      R"("id_role":2,"id_user_type":0,"enable":true,"email":"a@example.com","firstname":"Ann",)"
      R"("lastname":"Lee","phone_number":"","mobile_number":"","fax_number":"","function":"",)"
      R"("service":"","reset_token":"","role_name":"","avatar":null})",
      listed));
  // The copy makes the two records equal in every member, so each check below turns on one change
  // alone.
  User sent = listed;
  EXPECT_TRUE(holdsAlready(listed, sent));
  sent.Firstname = "Anne";
  EXPECT_FALSE(holdsAlready(listed, sent));
  // Undoes the first name change, so that the role name is the only difference left.
  sent = listed;
  listed.RoleName = "Technicien";
  EXPECT_FALSE(holdsAlready(listed, sent));
}

}  // namespace
}  // namespace rmm
