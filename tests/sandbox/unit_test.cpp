// The sandbox's pure parts: the two SOQL texts, number and string writing, data loading,
// record selection, the generator and the command line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data.hpp"
#include "generator.hpp"
#include "json_writer.hpp"
#include "options.hpp"
#include "sf_records.hpp"
#include "soql.hpp"
#include "summary.hpp"

namespace sandbox {
namespace {

// Exercises the sandbox's functions in memory, with no server: query recognition, JSON writing,
// loading and selecting data, generating it, reading options and converting stored values. Tests
// of loaded data go through MustParse, which turns a JSON text into the Data that SelectRecords
// then answers from; the generator's output is fed through the same parser to show that it loads.
// Refusals are tested as tables of inputs that must give no result, some with the reason expected.
// The query lengths come first because the recogniser compares whole texts, where a single space
// counts.
TEST(SandboxSoql, QueryTextsHaveTheJobsExactLengths) {
  EXPECT_EQ(kAccountQuery.size(), 204u);
  EXPECT_EQ(kContactQueryPrefix.size(), 243u);
}

// Shows both sides of the recognition: the exact texts are accepted with their kind, and small
// variations of them are not.
TEST(SandboxSoql, RecognisesOnlyTheTwoQueries) {
  auto accounts = ParseQuery(kAccountQuery);
  ASSERT_TRUE(accounts);
  EXPECT_EQ(accounts->kind, ParsedQuery::Kind::kAccounts);

  struct Case {
    std::string literal;  // what follows the prefix
    std::optional<std::string> account_id;
  };
  // Each literal starts right after the opening quote that ends the prefix. An account Id means
  // the query is accepted and gives that unescaped text; an empty one is still accepted.
  const Case cases[] = {
      {"0015E00001Dm001QAK'", "0015E00001Dm001QAK"},
      {"O\\'Brien\\\\x'", "O'Brien\\x"},  // escaped quote and backslash
      {"'", ""},
      {"abc", std::nullopt},                 // no closing quote
      {"abc' OR Id != null", std::nullopt},  // text after the literal
      {"a'b'", std::nullopt},                // an unescaped quote ends the literal early
      {"a\\q'", std::nullopt},               // not an escape of SOQL
  };
  for (const auto& c : cases) {
    auto parsed = ParseQuery(std::string(kContactQueryPrefix) + c.literal);
    // An assertion, so that the values below are compared only when both sides agree on whether
    // there is a result.
    ASSERT_EQ(parsed.has_value(), c.account_id.has_value()) << c.literal;
    if (parsed) {
      EXPECT_EQ(parsed->kind, ParsedQuery::Kind::kContacts);
      EXPECT_EQ(parsed->account_id, *c.account_id);
    }
  }
  // With the exclusion flag last (HONOUR_EXCLUSIONS=on), and nowhere else.
  std::string flagged(kAccountQuery);
  // Inserting before " FROM " makes the flag the last selected field.
  flagged.insert(flagged.find(" FROM "), ", RMM_Sync_Excluded__c");
  EXPECT_EQ(flagged, kExclusionsAccountQuery);
  auto with_flag = ParseQuery(flagged);
  ASSERT_TRUE(with_flag);
  EXPECT_EQ(with_flag->kind, ParsedQuery::Kind::kAccountsWithExclusions);
  std::string first(kAccountQuery);
  // Four characters past the start of "Id, " is just before Name, so the flag becomes the second
  // field: a valid SOQL text, but not one of the known ones.
  first.insert(first.find("Id, ") + 4, "RMM_Sync_Excluded__c, ");
  EXPECT_FALSE(ParseQuery(first));
  EXPECT_FALSE(ParseQuery("SELECT Id FROM Account"));
  // One space instead of the two before the last OR is another query.
  std::string single_space(kAccountQuery);
  single_space.replace(single_space.find("  OR"), 2, " ");
  EXPECT_FALSE(ParseQuery(single_space));
}

TEST(SandboxJson, NumbersAsTheServiceWritesDoubles) {
  // The form is that of Java's Double.toString: plain decimals from 0.001 up to but not including
  // 10000000, and an exponent outside that range. So 1234567 stays "1234567.0" while 10000000
  // becomes "1.0E7". At least one digit follows the point.
  const std::pair<double, const char*> cases[] = {
      {123456789, "1.23456789E8"},
      {1234567, "1234567.0"},
      {100000000, "1.0E8"},
      {10000000, "1.0E7"},
      {48.8566, "48.8566"},
      {-1.5, "-1.5"},
      {0, "0.0"},
      {0.0001, "1.0E-4"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(JavaDouble(value), text) << value;
}

TEST(SandboxJson, StringsAreEscapedAndKeptValid) {
  // In the second case a backslash followed by the letter n and a real line feed must stay
  // distinct, as \\n and \n. The last two hold bytes that are not valid UTF-8, a stray 0xFF and a
  // lead byte with nothing after it; each becomes U+FFFD, so the output remains valid JSON.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\n\n\x01", "\"q\\\"b\\\\n\\n\\u0001\""},
      {"D\xC3\xA9sactiv\xC3\xA9", "\"D\xC3\xA9sactiv\xC3\xA9\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"cut\xC3", "\"cut\xEF\xBF\xBD\""},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    AppendJsonString(out, text);
    EXPECT_EQ(out, json);
  }
  JsonWriter w;
  // The writer places commas and colons itself, also after a nested array has closed.
  w.BeginObject().Key("a").BeginArray().Int(1).Null().Bool(true).EndArray().Key("b").String("x");
  w.EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,null,true],"b":"x"})");
}

// A member without the outer braces: tests put "{" before it and add further members, starting
// with a comma, after it.
constexpr const char* kCredentials =
    R"("credentials":{"rmm":{"email":"e","password":"p"},)"
    R"("salesforce":{"username":"u","password":"p","security_token":"t"},"teams":{"secret":"s"}})";

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. After a failure
// the caller goes on with an empty Data, and the reason is already in the log.
Data MustParse(const std::string& json) {
  std::string error;
  auto data = ParseData(json, error);
  EXPECT_TRUE(data) << error;
  return data ? *data : Data{};
}

TEST(SandboxData, RefusesBrokenFilesWithAReason) {
  // The reason is searched for as a part of the message. Faulty entries are named by list and
  // index, as in accounts[0], so that a user can find them in a long file.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "not valid JSON"},
      {"[]", "must be a JSON object"},
      {"{}", "credentials"},
      {std::string("{") + kCredentials + R"(,"accounts":[{"Name":"x"}]})", "accounts[0]"},
      {std::string("{") + kCredentials + R"(,"contacts":[{"Id":5}]})", "contacts[0]"},
      {std::string("{") + kCredentials + R"(,"faults":[{"status":500}]})", "endpoint"},
      {std::string("{") + kCredentials + R"(,"faults":[{"endpoint":"teams","headers":[]}]})",
       "\"headers\" must be an object of texts"},
      {std::string("{") + kCredentials +
           R"(,"faults":[{"endpoint":"teams","headers":{"Location":3}}]})",
       "\"headers\" must be an object of texts"},
      {std::string("{") + kCredentials + R"(,"faults":[{"endpoint":"teams","endless":1}]})",
       "\"endless\" must be true or false"},
      {std::string("{") + kCredentials +
           R"(,"faults":[{"endpoint":"teams","endless":true,"cut":"length"}]})",
       "exclude each other"},
  };
  for (const auto& [json, reason] : cases) {
    std::string error;
    EXPECT_FALSE(ParseData(json, error)) << json;
    EXPECT_NE(error.find(reason), std::string::npos) << error;
  }
}

TEST(SandboxData, ReadsHeadersAndEndlessOfAFaultRule) {
  const Data data = MustParse(
      std::string("{") + kCredentials +
      R"(,"faults":[{"endpoint":"rmm.login","status":307,)"
      R"("headers":{"Location":"{base_url}/x","X-Two":"2"}},{"endpoint":"teams","endless":true}]})");
  ASSERT_EQ(data.faults.size(), 2u);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The {base_url} placeholder is still in the value after loading; parsing does not replace it.
  EXPECT_EQ(data.faults[0].headers, (Headers{{"Location", "{base_url}/x"}, {"X-Two", "2"}}));
  EXPECT_FALSE(data.faults[0].endless);
  EXPECT_TRUE(data.faults[1].headers.empty());
  EXPECT_TRUE(data.faults[1].endless);
}

TEST(SandboxData, ContactQuerySelectsActiveContactsWithAnEmailOfClientAccounts) {
  Data data = MustParse(std::string("{") + kCredentials + R"(,
    "accounts":[{"Id":"001000000000001AAA","Type":"Client"},{"Id":"001000000000002AAA","Type":"Prospect"}],
    "contacts":[
      {"Id":"003000000000001AAA","AccountId":"001000000000001AAA","Email":"a@x.fr","Statut_du_contact__c":"Actif"},
      {"Id":"003000000000002AAA","AccountId":"001000000000001AAA","Email":"b@x.fr","Statut_du_contact__c":"Contact D\u00e9sactiv\u00e9"},
      {"Id":"003000000000003AAA","AccountId":"001000000000001AAA","Email":" "},
      {"Id":"003000000000004AAA","AccountId":"001000000000001AAA","Email":""},
      {"Id":"003000000000005AAA","AccountId":"001000000000001AAA","Email":null},
      {"Id":"003000000000006AAA","AccountId":"001000000000002AAA","Email":"f@x.fr"},
      {"Id":"003000000000007AAA","AccountId":"001000000000001AAA","Email":"g@x.fr"}]})");
  // Contacts 1 and 7 remain, in the order of the file. The others drop out for a deactivated
  // status, a blank, empty or null e-mail, or another account. Contact 7 has no status at all,
  // which counts as different from the deactivated one.
  auto records = SelectRecords(data, {ParsedQuery::Kind::kContacts, "001000000000001AAA"});
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("\"Id\":\"003000000000001AAA\""), std::string::npos);
  EXPECT_NE(records[1].find("\"Id\":\"003000000000007AAA\""), std::string::npos);
  // The 15-character form of the account Id selects the same contacts.
  EXPECT_EQ(SelectRecords(data, {ParsedQuery::Kind::kContacts, "001000000000001"}).size(), 2u);
  // This account does have a contact with an e-mail, but its type is Prospect and the query asks
  // for contacts of Client accounts only.
  EXPECT_TRUE(SelectRecords(data, {ParsedQuery::Kind::kContacts, "001000000000002AAA"}).empty());
  EXPECT_EQ(SelectRecords(data, {ParsedQuery::Kind::kAccounts, ""}).size(), 2u);
}

// The administrators' exclusion flag of an account: answered only to the query that names it,
// false where the data leaves it out; anything but a boolean refuses the file.
TEST(SandboxData, TheAccountsExclusionFlagIsReadAndAnsweredWhenAsked) {
  Data data = MustParse(std::string("{") + kCredentials + R"(,
    "accounts":[{"Id":"001000000000001AAA","Type":"Client","RMM_Sync_Excluded__c":true},
                {"Id":"001000000000002AAA","Type":"Client","RMM_Sync_Excluded__c":null},
                {"Id":"001000000000003AAA","Type":"Client"}]})");
  const auto flagged = SelectRecords(data, {ParsedQuery::Kind::kAccountsWithExclusions, ""});
  ASSERT_EQ(flagged.size(), 3u);
  // The ends of the records are compared because the flag must come last, as in the query.
  EXPECT_TRUE(flagged[0].ends_with(R"("Relation__c":null,"RMM_Sync_Excluded__c":true})"))
      << flagged[0];
  EXPECT_TRUE(flagged[1].ends_with(R"("RMM_Sync_Excluded__c":false})")) << flagged[1];
  EXPECT_TRUE(flagged[2].ends_with(R"("RMM_Sync_Excluded__c":false})")) << flagged[2];
  // The same data asked with the plain query: the records end at Relation__c, even for the account
  // whose flag is true.
  for (const std::string& record : SelectRecords(data, {ParsedQuery::Kind::kAccounts, ""})) {
    EXPECT_TRUE(record.ends_with(R"("Relation__c":null})")) << record;
  }
  std::string error;
  EXPECT_FALSE(ParseData(std::string("{") + kCredentials + R"(,
    "accounts":[{"Id":"001000000000001AAA","RMM_Sync_Excluded__c":"yes"}]})",
                         error));
  EXPECT_NE(error.find("RMM_Sync_Excluded__c"), std::string::npos) << error;
}

// Runs the generator into a temporary file and gives back what it wrote, since GenerateData writes
// to a FILE and not to a string.
std::string Generate(long accounts, long agents, long contacts) {
  std::FILE* file = std::tmpfile();
  GenerateData(accounts, agents, contacts, file);
  // The position after writing is the size of the output, so it must be taken before rewinding.
  std::string text(static_cast<size_t>(std::ftell(file)), '\0');
  // C requires a repositioning between writing to a stream and reading from it.
  std::rewind(file);
  const size_t read = std::fread(text.data(), 1, text.size(), file);
  std::fclose(file);
  text.resize(read);
  return text;
}

TEST(SandboxGenerator, IsDeterministicAndLoadable) {
  const std::string first = Generate(12, 40, 30);
  // Two runs with the same counts must agree byte for byte.
  EXPECT_EQ(first, Generate(12, 40, 30));
  Data data = MustParse(first);
  EXPECT_EQ(data.accounts.size(), 12u);
  EXPECT_EQ(data.contacts.size(), 30u);
  size_t agents = 0;
  // Organisations are keyed by account Id, and one whose account is missing would be left without
  // an owner. The agents are summed because the requested 40 is a total over all of them.
  for (const auto& [id, org] : data.organisations) {
    EXPECT_TRUE(data.FindAccount(id)) << id;
    agents += org.agents.size();
  }
  EXPECT_EQ(agents, 40u);
  // Every account type the job reads appears, and one it does not.
  std::set<std::string> types;
  // A missing type enters the set as an empty text and so makes the comparison below fail.
  // Fournisseur is the type that the account query does not ask for.
  for (const auto& a : data.accounts) types.insert(a.type.value_or(""));
  EXPECT_EQ(types, (std::set<std::string>{"Client", "Fournisseur", "Institutionnel", "Particulier",
                                          "Prospect"}));
  // Zero of everything must still give a file that loads.
  MustParse(Generate(0, 0, 0));
}

TEST(SandboxOptions, ReadsTheCommandLine) {
  std::string error;
  // Port 0 is accepted, and the certificate is accepted because its key is given with it.
  auto o = ParseOptions({"--data", "d.json", "--port", "0", "--latency-ms", "5", "--batch-size",
                         "2", "--cert", "c", "--key", "k"},
                        error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->data_file, "d.json");
  EXPECT_EQ(o->latency_ms, 5);
  EXPECT_EQ(o->batch_size, 2u);
  auto g = ParseOptions({"--generate", "1", "2", "3"}, error);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->mode, Options::Mode::kGenerate);
  EXPECT_EQ(g->generate_contacts, 3);

  // 70000 is above 65535, the highest TCP port.
  const std::vector<std::string> refused[] = {
      {},                                    // no data file
      {"--data", "d", "--cert", "c"},        // a certificate without its key
      {"--data", "d", "--port", "70000"},    // not a port
      {"--data", "d", "--batch-size", "0"},  // empty pages
      {"--generate", "1", "2"},              // a count missing
      {"--data", "d", "--frobnicate"},
  };
  for (const auto& args : refused) {
    // The check for an empty list comes first because back() on an empty vector is undefined.
    EXPECT_FALSE(ParseOptions(args, error)) << (args.empty() ? "" : args.back());
  }
}

TEST(SandboxOptions, ReadsThePortsTheReceivedLimitAndTheSeed) {
  std::string error;
  auto plain = ParseOptions({"--data", "d.json"}, error);
  ASSERT_TRUE(plain) << error;
  EXPECT_FALSE(plain->port_per_service);
  // A limit applies even when none is given; "all" below is expressed as an empty optional, not as
  // a large number.
  EXPECT_EQ(plain->received_limit, std::optional<size_t>(10000));
  EXPECT_FALSE(plain->seed);

  auto o = ParseOptions(
      {"--data", "d.json", "--port-per-service", "--received-limit", "all", "--seed", "42"}, error);
  ASSERT_TRUE(o) << error;
  EXPECT_TRUE(o->port_per_service);
  EXPECT_FALSE(o->received_limit);
  EXPECT_EQ(o->seed, std::optional<std::uint64_t>(42));
  EXPECT_EQ(ParseOptions({"--data", "d", "--received-limit", "5"}, error)->received_limit,
            std::optional<size_t>(5));

  // A single address stands for all three services.
  auto one = ParseOptions({"--job-env", "http://127.0.0.1:1", "--data", "d"}, error);
  ASSERT_TRUE(one) << error;
  EXPECT_EQ(one->job_env_urls.rmm, "http://127.0.0.1:1");
  EXPECT_EQ(one->job_env_urls.salesforce, "http://127.0.0.1:1");
  EXPECT_EQ(one->job_env_urls.teams, "http://127.0.0.1:1");
  // Named addresses may come in any order; the name decides, not the position.
  auto each = ParseOptions(
      {"--job-env", "teams=http://h:3,rmm=http://h:1,salesforce=http://h:2", "--data", "d"}, error);
  ASSERT_TRUE(each) << error;
  EXPECT_EQ(each->job_env_urls.rmm, "http://h:1");
  EXPECT_EQ(each->job_env_urls.salesforce, "http://h:2");
  EXPECT_EQ(each->job_env_urls.teams, "http://h:3");

  // The named form needs each of the three services once, with an address: the lists here lack
  // teams, repeat rmm, leave rmm empty, or name a service that does not exist.
  const std::vector<std::string> refused[] = {
      {"--data", "d", "--received-limit", "some"},
      {"--data", "d", "--received-limit", "-1"},
      {"--data", "d", "--seed", "x"},
      {"--job-env", "rmm=http://h:1,salesforce=http://h:2", "--data", "d"},  // teams missing
      {"--job-env", "rmm=http://h:1,rmm=http://h:2,teams=http://h:3", "--data", "d"},
      {"--job-env", "rmm=,salesforce=http://h:2,teams=http://h:3", "--data", "d"},
      {"--job-env", "ftp=http://h:1,salesforce=http://h:2,teams=http://h:3", "--data", "d"},
  };
  for (const auto& args : refused) {
    EXPECT_FALSE(ParseOptions(args, error)) << args[args.size() - 3] << " " << args[1];
  }
}

// Each service's address goes to the settings that name it.
TEST(SandboxJobEnv, EachServiceAtItsOwnAddress) {
  std::string error;
  auto data = ParseData(R"({"credentials": {"rmm": {"email": "e", "password": "p"},
      "salesforce": {"username": "u", "password": "pw", "security_token": "t"},
      "teams": {"secret": "s"}}, "accounts": [], "contacts": [], "organizations": {}})",
                        error);
  ASSERT_TRUE(data) << error;
  // The ports differ so that an address given to the wrong service would show. The path is added
  // per service: /rmm/ for one, /teams/ and the secret "s" for another, none for the login
  // address.
  const std::string env =
      JobEnvironment({"http://127.0.0.1:1", "http://127.0.0.1:2", "http://127.0.0.1:3"}, *data);
  for (const char* line :
       {"RMM_URL=http://127.0.0.1:1/rmm/\n", "SALESFORCE_LOGIN_URL=http://127.0.0.1:2\n",
        "TEAMS_URL=http://127.0.0.1:3/teams/s\n"}) {
    EXPECT_NE(env.find(line), std::string::npos) << line << " in " << env;
  }
}

}  // namespace
}  // namespace sandbox

namespace sandbox {
namespace {

// The forms the service reads values back in.
TEST(StoredFormsTest, DateTimesInUtcWithMillisecondsAndIdsInEighteenCharacters) {
  // The offset is subtracted to reach UTC, 09:08 at +02:00 becoming 07:08, and the fraction is
  // filled to three digits. The next cases move the other way for a negative offset and back
  // across a year's end.
  EXPECT_EQ(SalesforceDateTime("2024-05-06T09:08:09.25+02:00"), "2024-05-06T07:08:09.250+0000");
  EXPECT_EQ(SalesforceDateTime("2024-01-01T00:30:00-01:00"), "2024-01-01T01:30:00.000+0000");
  EXPECT_EQ(SalesforceDateTime("2024-01-01T00:30:00+01:00"), "2023-12-31T23:30:00.000+0000");
  EXPECT_EQ(SalesforceDateTime("2024-01-01T00:30:00Z"), "2024-01-01T00:30:00.000+0000");
  // A date without a time gives an empty text, not midnight.
  EXPECT_EQ(SalesforceDateTime("2024-01-01"), "");
  EXPECT_EQ(Id18("001000000000001"), "001000000000001AAA");
  // The suffix has one letter for each five characters, with the capitals as bits, lowest first,
  // and A for 0. "0015E" has its capital in fifth place, 16, which is Q; "00001" has none, A;
  // "Dm001" has one in first place, 1, which is B.
  EXPECT_EQ(Id18("0015E00001Dm001"), "0015E00001Dm001QAB");
  // An Id that already has 18 characters is kept as it is; its last letter is not worked out
  // again.
  EXPECT_EQ(Id18("0015E00001Dm001QAK"), "0015E00001Dm001QAK");
  auto query =
      ParseAssetsQuery("SELECT ExternalID__c, Name FROM Asset_RMM__c WHERE Compte__c = 'a\\'b'");
  ASSERT_TRUE(query);
  // The selected fields are kept in the order of the query, and the account Id is unescaped as in
  // the contact query.
  EXPECT_EQ(query->fields, (std::vector<std::string>{"ExternalID__c", "Name"}));
  EXPECT_EQ(query->account_id, "a'b");
  EXPECT_FALSE(ParseAssetsQuery("SELECT Name; DELETE FROM Asset_RMM__c"));
}

}  // namespace
}  // namespace sandbox
