// Input that the job does not control, end to end: answers that never end, paging that goes
// round in a circle, terminal controls in the services' text, and a .env that is no ordinary
// file. Each case runs the real job and asserts how it ends and what it prints.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"

namespace e2e {
namespace {

const std::string kOrg2 = "0015E00001Dm002QAK";
const std::string kAccountQuery = "SELECT Id, Name, BillingAddress";

// --- answers that never end ------------------------------------------------------------------

constexpr long kLimitMb = 2;
// What the job may hold besides the answer. A run without a limit reads until the sandbox's own
// cap (4 GiB), far past this. The sanitizers' shadow memory and quarantine need more room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kMarginMb = 512;
#else
constexpr long kMarginMb = 64;
#endif

struct EndlessCase {
  std::string name;
  std::string faults;
  std::vector<std::string> stdout_has;
};

void PrintTo(const EndlessCase& c, std::ostream* os) { *os << c.name; }

class EndlessAnswer : public ::testing::TestWithParam<EndlessCase> {};

// The limit ends the read as a failed read ends it, and the job's memory stays bounded: the
// peak resident size shows that it stopped near the limit, not at the sandbox's cap.
TEST_P(EndlessAnswer, FailsAsAReadErrorWithinTheLimit) {
  const EndlessCase& c = GetParam();
  TempDir dir;
  Sandbox sandbox(dir.Write("data.json", DemoDataWithFaults(c.faults)));
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["MAX_ANSWER_MB"] = std::to_string(kLimitMb);
  const auto run = RunJob(env);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
  for (const std::string& line : c.stdout_has) {
    EXPECT_TRUE(Contains(run.stdout_text, line)) << line << "\n" << run.stdout_text;
  }
  EXPECT_GT(run.max_rss_kb, 0);
  EXPECT_LT(run.max_rss_kb, (kLimitMb + kMarginMb) * 1024) << "peak memory in KiB";
}

std::string Endless(const std::string& endpoint, const std::string& id, const std::string& start) {
  return R"([{"endpoint":")" + endpoint + "\"" + (id.empty() ? "" : R"(,"id":")" + id + "\"") +
         R"(,"times":1,"status":200,"endless":true,"content_type":"application/octet-stream",)"
         R"("body":")" +
         start + R"("}])";
}

const char* kTooLarge = "answer larger than the limit of 2 MB";

INSTANTIATE_TEST_SUITE_P(
    Security, EndlessAnswer,
    ::testing::Values(
        EndlessCase{"AccountQuery",
                    Endless("sf.query", "", R"({\"totalSize\":1,\"done\":true,\"records\":[)"),
                    {"[ERRO] ", "Failed to query Salesforce with : " + kAccountQuery, kTooLarge}},
        EndlessCase{"AgentList",
                    Endless("rmm.agents", kOrg2, "["),
                    {"[FTAL] ", "agents" + kOrg2, kTooLarge}}),
    [](const ::testing::TestParamInfo<EndlessCase>& info) { return info.param.name; });

// --- paging in a circle ----------------------------------------------------------------------

// Pages of two accounts; the second page names itself as the next one. The reading ends there
// with the failing page's line, the accounts read so far are handled, and the run ends with 1.
TEST(PagingInACircle, EndsWithTheFailingPageLineAndKeepsThePagesRead) {
  TempDir dir;
  const std::string loop = "/services/data/v51.0/query/01gLOOP-2";
  const std::string faults =
      R"([{"endpoint":"sf.query.next","times":2,"status":200,"body":{"totalSize":6,)"
      R"("done":false,"nextRecordsUrl":")" +
      loop + R"(","records":[]}}])";
  Sandbox sandbox(dir.Write("data.json", DemoDataWithFaults(faults)), {"--batch-size", "2"});
  ASSERT_TRUE(sandbox.ready());
  const auto run = RunJob(sandbox.JobEnv());
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, 1) << run.stdout_text << run.stderr_text;
  EXPECT_TRUE(Contains(run.stdout_text, "[ERRO] ")) << run.stdout_text;
  EXPECT_TRUE(Contains(run.stdout_text, "Failed to query Salesforce with : " + loop + ", err : "))
      << run.stdout_text;
  EXPECT_TRUE(Contains(run.stdout_text, "next records page already read")) << run.stdout_text;
  const auto state = sandbox.FetchState();
  ASSERT_TRUE(state && state->ok);
  // The first page, its next page and the repeated page's single read.
  EXPECT_EQ(state->Requests("sf.query.next"), 2);
  EXPECT_EQ(state->Size("/organizations"), 2u) << state->Json("/organizations");
  EXPECT_EQ(state->Json("/teams_messages/0/accepted"), "true");
}

// --- terminal controls -----------------------------------------------------------------------

// An account Id holding ESC sequences (window title, clear screen) and BEL, as the data file
// gives it: every line that shows it shows it escaped, and no raw control reaches a stream. The
// refusal body's case is RefusalBodyWithTerminalControls in faults_test.cpp.
TEST(TerminalControls, InAnAccountIdAreShownEscaped) {
  TempDir dir;
  const std::string hostile = "0015E00001Dm002QAK\\u001b]0;owned\\u0007\\u001b[2J";
  Sandbox sandbox(dir.Write("data.json", Replace(DemoDataWithFaults("[]"), kOrg2, hostile)));
  ASSERT_TRUE(sandbox.ready());
  const auto run = RunJob(sandbox.JobEnv());
  EXPECT_FALSE(run.timed_out);
  const std::string shown = "0015E00001Dm002QAK\\x1b]0;owned\\x07\\x1b[2J";
  EXPECT_TRUE(Contains(run.stdout_text + run.stderr_text, shown))
      << run.stdout_text << run.stderr_text;
  for (const char* raw : {"\x1b", "\x07"}) {
    EXPECT_FALSE(Contains(run.stdout_text, raw)) << run.stdout_text;
    EXPECT_FALSE(Contains(run.stderr_text, raw)) << run.stderr_text;
  }
}

// --- the .env file ---------------------------------------------------------------------------

struct EnvFileCase {
  std::string name;
  std::string reason;  // in the line "open .env: <reason>"
};

void PrintTo(const EnvFileCase& c, std::ostream* os) { *os << c.name; }

class EnvFileNotRead : public ::testing::TestWithParam<EnvFileCase> {};

// A FIFO without a writer, a device that never ends, a file too large: the job neither waits
// nor reads it, says why, and ends as a run without settings does.
TEST_P(EnvFileNotRead, ReportsTheOpenErrorAndEndsAsAMissingSettingDoes) {
  const EnvFileCase& c = GetParam();
  TempDir reference_dir;
  const auto reference = RunJobIn(reference_dir.path(), {});
  ASSERT_NE(reference.exit_status, 0) << reference.stdout_text;
  const size_t fatal = reference.stdout_text.find("[FTAL] ");
  ASSERT_NE(fatal, std::string::npos) << reference.stdout_text;
  // "La variable d'environnement 'NAME' ..." without its time stamp.
  const size_t from = reference.stdout_text.find("La ", fatal);
  const std::string missing =
      reference.stdout_text.substr(from, reference.stdout_text.find('\n', from) - from);
  const std::string name = missing.substr(
      missing.find('\'') + 1, missing.find('\'', missing.find('\'') + 1) - missing.find('\'') - 1);

  TempDir dir;
  const std::string env_file = dir.path() + "/.env";
  if (c.name == "Fifo") {
    ASSERT_EQ(::mkfifo(env_file.c_str(), 0600), 0);
  } else if (c.name == "DevZero") {
    ASSERT_EQ(::symlink("/dev/zero", env_file.c_str()), 0);
  } else {
    // Would set the missing setting, were it read.
    std::string text = name + "=from-the-env-file\n";
    while (text.size() < 5u * 1024 * 1024) text += "# " + std::string(200, 'x') + "\n";
    dir.Write(".env", text);
  }
  const auto run = RunJobIn(dir.path(), {});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_status, reference.exit_status) << run.stdout_text;
  EXPECT_TRUE(Contains(run.stdout_text, "[INFO] ")) << run.stdout_text;
  EXPECT_TRUE(Contains(run.stdout_text, "open .env: " + c.reason)) << run.stdout_text;
  EXPECT_TRUE(Contains(run.stdout_text, missing)) << missing << "\n" << run.stdout_text;
}

INSTANTIATE_TEST_SUITE_P(
    Security, EnvFileNotRead,
    ::testing::Values(EnvFileCase{"Fifo", "not a regular file"},
                      EnvFileCase{"DevZero", "not a regular file"},
                      EnvFileCase{"FiveMiB", "file too large (more than 4 MiB)"}),
    [](const ::testing::TestParamInfo<EnvFileCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
