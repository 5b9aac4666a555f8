// The metrics file's text, the last success carried over, and the atomic write.

#include "ends/metrics.hpp"

#include "platform/file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brindlesync {
namespace {

namespace fs = std::filesystem;

// A successful run with mostly distinct figures, so that a value printed under the wrong label is
// noticed. The asset counts are 20 written, 1 failed and 3 written without their contact, 24 in
// all, the same as the agents seen. Tests that need another case change a copy.
RunFigures Sample() {
  RunFigures f;
  f.startSeconds = 1765957000.5;
  f.durationSeconds = 12.25;
  f.success = true;
  f.agentsSeen = 24;
  f.organizations = {6, 0};
  f.users = {4, 1};
  f.assets = {{20, 1}, 3};
  // The order is accounts, contacts, agents, users, as the labelled lines expected below show.
  f.readFailures = {0, 2, 0, 1};
  f.api = ApiFigures{81234, 100000};
  f.retries = {2, 5, 0};
  // In each row the first count is printed under 2xx and the fifth under transport.
  f.requests[0] = {40, 0, 1, 0, 0};  // rmm
  f.requests[1] = {30, 0, 2, 0, 1};  // salesforce
  f.requests[2] = {1, 0, 0, 0, 0};   // teams
  return f;
}

// The newline is part of the search, so the value must end where the expected line ends: a success
// of 1 is not found in a line that says 10.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST(MetricsTest, EveryFamilyWithItsHelpTypeAndValues) {
  // The second argument is the time of the last success, here the run's own end: 1765957000.5 plus
  // the duration of 12.25.
  const std::string text = metricsText(Sample(), 1765957012.75);
  // Times and durations are printed with three decimals, counts as whole numbers. Series whose
  // count is 0 are expected too, so they do not vanish from one run to the next.
  for (const char* line :
       {"# TYPE brindlesync_run_start_timestamp_seconds gauge",
        "brindlesync_run_start_timestamp_seconds 1765957000.500",
        "brindlesync_run_duration_seconds 12.250",
        "brindlesync_run_success 1",
        "brindlesync_last_success_timestamp_seconds 1765957012.750",
        "brindlesync_agents_seen 24",
        "# TYPE brindlesync_last_run_writes gauge",
        R"(brindlesync_last_run_writes{kind="organization",result="ok"} 6)",
        R"(brindlesync_last_run_writes{kind="user",result="failed"} 1)",
        R"(brindlesync_last_run_writes{kind="asset",result="ok"} 20)",
        R"(brindlesync_last_run_writes{kind="asset",result="ok_without_contact"} 3)",
        R"(brindlesync_last_run_writes{kind="asset",result="failed"} 1)",
        "# TYPE brindlesync_last_run_requests gauge",
        R"(brindlesync_last_run_requests{service="rmm",code="2xx"} 40)",
        R"(brindlesync_last_run_requests{service="salesforce",code="transport"} 1)",
        R"(brindlesync_last_run_requests{service="teams",code="5xx"} 0)",
        "# TYPE brindlesync_last_run_retries gauge",
        R"(brindlesync_last_run_retries{service="rmm"} 2)",
        R"(brindlesync_last_run_retries{service="salesforce"} 5)",
        R"(brindlesync_last_run_retries{service="teams"} 0)",
        "# TYPE brindlesync_last_run_read_failures gauge",
        R"(brindlesync_last_run_read_failures{kind="accounts"} 0)",
        R"(brindlesync_last_run_read_failures{kind="contacts"} 2)",
        R"(brindlesync_last_run_read_failures{kind="agents"} 0)",
        R"(brindlesync_last_run_read_failures{kind="users"} 1)",
        "# TYPE brindlesync_salesforce_api_used gauge",
        "brindlesync_salesforce_api_used 81234",
        "# TYPE brindlesync_salesforce_api_limit gauge",
        "brindlesync_salesforce_api_limit 100000"}) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
  // Per-run figures are gauges: no counter, no _total that rate() would misread.
  EXPECT_EQ(text.find("counter"), std::string::npos) << text;
  EXPECT_EQ(text.find("_total"), std::string::npos) << text;
  size_t helps = 0;
  // Each search starts one character after the previous match; starting at the match itself would
  // find it for ever.
  for (size_t at = text.find("# HELP "); at != std::string::npos;
       at = text.find("# HELP ", at + 1)) {
    ++helps;
  }
  // The sample sets neither a run interval nor departures, whose families are optional, so they
  // are not in this count. A new family that is always written changes it.
  EXPECT_EQ(helps, 11u);
}

// The three results of the assets are apart: their sum is every asset the run handled.
TEST(MetricsTest, AssetResultsAddUpToEveryAsset) {
  const std::string text = metricsText(Sample(), std::nullopt);
  double sum = 0;
  for (const char* result : {"ok", "ok_without_contact", "failed"}) {
    // The closing quote and brace belong to the searched text, so "ok" does not match
    // "ok_without_contact". The text ends with the blank before the value, which puts the number
    // right behind it.
    const std::string series =
        std::string(R"(brindlesync_last_run_writes{kind="asset",result=")") + result + "\"} ";
    const size_t at = text.find(series);
    // This one must stop the test: without a match, the position computed below would be
    // meaningless.
    ASSERT_NE(at, std::string::npos) << result;
    // stod reads the number and stops at the newline, so the rest of the text does no harm.
    sum += std::stod(text.substr(at + series.size()));
  }
  EXPECT_EQ(sum, 24);
}

// RUN_INTERVAL: the gauge only when it is set, after the last success; unset, the text is the
// one the job always wrote.
TEST(MetricsTest, RunIntervalOnlyWhenSet) {
  RunFigures f = Sample();
  const std::string without = metricsText(f, 1765957012.75);
  EXPECT_EQ(without.find("brindlesync_run_interval_seconds"), std::string::npos) << without;
  f.runIntervalSeconds = 1800;
  const std::string with = metricsText(f, 1765957012.75);
  EXPECT_TRUE(Has(with, "# TYPE brindlesync_run_interval_seconds gauge")) << with;
  // This pins the place of the new family, directly after the last success line.
  EXPECT_NE(with.find("brindlesync_last_success_timestamp_seconds 1765957012.750\n"
                      "# HELP brindlesync_run_interval_seconds "),
            std::string::npos)
      << with;
  EXPECT_TRUE(Has(with, "brindlesync_run_interval_seconds 1800")) << with;
  // Nothing else moves: the text without its three lines is the text without the setting.
  std::string stripped;
  std::istringstream lines(with);
  for (std::string line; std::getline(lines, line);) {
    // The family's name occurs in its help, type and value lines, so one search drops all three.
    // getline removed the newline, which is put back for the comparison.
    if (line.find("brindlesync_run_interval_seconds") == std::string::npos) stripped += line + "\n";
  }
  EXPECT_EQ(stripped, without);
}

// Before any Salesforce answer told the figures, the API gauges are left out rather than 0.
TEST(MetricsTest, NoApiGaugesWithoutFigures) {
  RunFigures f = Sample();
  // The figures are optional as a pair, so resetting them must remove both the used and the limit
  // gauge.
  f.api.reset();
  const std::string text = metricsText(f, std::nullopt);
  EXPECT_EQ(text.find("brindlesync_salesforce_api"), std::string::npos) << text;
}

TEST(MetricsTest, LastSuccessIsReadBackAndZeroWhenUnknown) {
  const std::string text = metricsText(Sample(), 1765957012.75);
  // Exact equality is sound here: .75 has an exact binary form, and the three printed decimals
  // keep it whole.
  EXPECT_EQ(lastSuccessIn(text), 1765957012.75);
  RunFigures failed = Sample();
  failed.success = false;
  // A failed run with no earlier success to carry over.
  const std::string none = metricsText(failed, std::nullopt);
  EXPECT_TRUE(Has(none, "brindlesync_last_success_timestamp_seconds 0.000"));
  // The zero just written is read back as no success at all. Taken as a time, it would pass for a
  // success in 1970 on the next run.
  EXPECT_EQ(lastSuccessIn(none), std::nullopt);
  // The name must match whole: a longer name that begins the same way is another metric.
  EXPECT_EQ(lastSuccessIn("brindlesync_last_success_timestamp_seconds_x 5\n"), std::nullopt);
  EXPECT_EQ(lastSuccessIn(""), std::nullopt);
}

// promtool reads the text as a metrics file and has nothing to say of it.
void ExpectPromtoolAccepts(const std::string& text, const std::string& prefix) {
  // The process number keeps test processes running side by side from sharing a file.
  const fs::path file = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
  ASSERT_TRUE(platform::WriteAtomically(file.string(), text, 0644));
  // promtool's error output is joined to its standard output, because popen passes only the latter
  // to the reader.
  const std::string command = "promtool check metrics < " + file.string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[256];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  // The output must be empty as well, so a mere remark from promtool fails the test.
  EXPECT_EQ(output, "");
  fs::remove(file);
}

TEST(MetricsTest, PromtoolAcceptsTheFile) {
  // The shell looks promtool up on the PATH; a machine without it skips the test instead of
  // failing it.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  ExpectPromtoolAccepts(metricsText(Sample(), 1765957012.75), "metrics-test-");
}

// Each kind of departure shows only when the run was asked for it: its writes among the others,
// and the accounts it held back; promtool takes the whole.
TEST(MetricsTest, DeparturesOnlyWhenAskedFor) {
  const std::string off = metricsText(Sample(), 1765957012.75);
  EXPECT_EQ(off.find("asset_retirement"), std::string::npos);
  EXPECT_EQ(off.find("user_disable"), std::string::npos);
  EXPECT_EQ(off.find("departures_held"), std::string::npos);

  RunFigures retiring = Sample();
  // Three retirements written, one failed, and two accounts held back.
  retiring.retirements = RunFigures::DepartureFigures{{3, 1}, 2};
  const std::string one = metricsText(retiring, 1765957012.75);
  for (const char* line :
       {R"(brindlesync_last_run_writes{kind="asset_retirement",result="ok"} 3)",
        R"(brindlesync_last_run_writes{kind="asset_retirement",result="failed"} 1)",
        "# TYPE brindlesync_last_run_departures_held gauge",
        R"(brindlesync_last_run_departures_held{kind="asset_retirement"} 2)"}) {
    EXPECT_TRUE(Has(one, line)) << line << "\n" << one;
  }
  // The two kinds are independent: asking for retirements alone must not bring in series about
  // disablings.
  EXPECT_EQ(one.find("user_disable"), std::string::npos);

  RunFigures both = retiring;
  // No account is held here, yet the line with 0 is expected below: once a kind is asked for, its
  // zero is written too.
  both.disablings = RunFigures::DepartureFigures{{1, 0}, 0};
  const std::string text = metricsText(both, 1765957012.75);
  EXPECT_TRUE(Has(text, R"(brindlesync_last_run_writes{kind="user_disable",result="ok"} 1)"));
  EXPECT_TRUE(Has(text, R"(brindlesync_last_run_departures_held{kind="user_disable"} 0)"));
  // The skip comes last, so the checks above still run where promtool is absent.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no promtool";
  ExpectPromtoolAccepts(text, "metrics-dep-");
}

TEST(MetricsTest, WrittenAtomicallyReadableByOthersAndUnwritablePathsSaySo) {
  const fs::path dir = fs::temp_directory_path() / ("metrics-dir-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "brindlesync.prom";
  ASSERT_TRUE(platform::WriteAtomically(file.string(), "old\n", 0644));
  // The second write goes over an existing file, which must end up holding the new text alone.
  ASSERT_TRUE(platform::WriteAtomically(file.string(), "new\n", 0644));
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "new\n");
  // Only the read bit for others is compared, the one another account needs to read the file.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::others_read);
  // Counts the directory's entries: a temporary file left beside the target would make two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            1);  // no leftovers
  // The parent directory does not exist. The write must fail rather than create it, and the error
  // must name the path so that a reader of the log can find the wrong setting.
  auto refused = platform::WriteAtomically((dir / "missing" / "x.prom").string(), "x", 0644);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("missing"), std::string::npos) << refused.error().Text();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlesync
