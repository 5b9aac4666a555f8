// Start-up in the test process, on the paths that do not end it: the settings it writes and the
// level it sets. The fatal paths end the process and are checked on the real binary
// (startup_test.cpp).

#include "startup/init.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/output.hpp"

// POSIX leaves the declaration of this variable to the program. SetUp walks it to list the
// variables, which getenv cannot do.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Level;

// Runs each test in an empty environment and a scratch working directory, with the leveled
// logger captured; puts everything back afterwards.
class InitTest : public ::testing::Test {
 protected:
  // The environment is copied before it is cleared, and the time zone is then fixed to UTC. The
  // working directory is saved before the move to the scratch one, because TearDown needs both
  // copies to put the process back for the next test.
  void SetUp() override {
    // The array ends with a null pointer. Each entry is copied into a string, since the array does
    // not outlive the clearing that follows.
    for (char** e = environ; *e != nullptr; ++e) saved_env_.emplace_back(*e);
    ::clearenv();
    ::setenv("TZ", "UTC", 1);
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer;
    // afterwards the same string holds the real path.
    std::string pattern = (fs::temp_directory_path() / "init-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // The level belongs to the process-wide logger and init changes it, so each test starts from
    // Info whatever ran before.
    platform::Log().SetLevel(Level::Info);
  }
  // The process leaves the scratch directory before removing it. Removal uses the overload with an
  // error code, so leftovers that cannot be deleted do not throw out of the teardown.
  void TearDown() override {
    fs::current_path(saved_cwd_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    ::clearenv();
    for (const std::string& entry : saved_env_) {
      // The split is at the first equals sign, because a value may contain others: A=b=c restores
      // A with the value b=c.
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    platform::Log().SetLevel(Level::Info);
  }

  // Sets what init cannot do without. Each value is derived from its variable's name, so two
  // settings read from each other's variable would fail the comparison. Existing values are
  // overwritten: a test that wants its own RMM_URL must set it after this call.
  static void SetRequired() {
    for (const char* name : {"SALESFORCE_USER", "SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN",
                             "SALESFORCE_CLIENT_ID", "RMM_USERNAME", "RMM_PASSWORD"}) {
      ::setenv(name, (std::string("v-") + name).c_str(), 1);
    }
    ::setenv("RMM_URL", "https://rmm.example.test/api", 1);
  }

  // Runs init once and returns the text logged meanwhile. Settings start afresh on each call, so a
  // value from an earlier call cannot pass for one just read; the environment and the logger's
  // level do carry over between calls.
  std::string RunInit() {
    platform::StringOutput out;
    platform::ScopedLogCapture capture(&out, nullptr);
    settings_ = brindlesync::JobSettings{};
    brindlesync::init(settings_);
    return out.Text();
  }

  brindlesync::JobSettings settings_;

  std::vector<std::string> saved_env_;
  fs::path saved_cwd_;
  fs::path dir_;
};

TEST_F(InitTest, ReadsEverySettingAndShowsWhyThereIsNoEnvFile) {
  SetRequired();
  const std::string log = RunInit();
  // The whole log must match, so a second line would fail the test. Colour codes around the tag
  // are optional.
  EXPECT_TRUE(std::regex_match(
      log, std::regex(R"((\x1b\[36m)?\[INFO\](\x1b\[0m)? \d{4}/\d\d/\d\d \d\d:\d\d )"
                      R"(open \.env: no such file or directory\n)")))
      << log;
  // SetUp left the level at Info and LOG_LEVEL is not set, so Debug is what init itself chooses by
  // default.
  EXPECT_EQ(platform::Log().GetLevel(), Level::Debug);
  EXPECT_EQ(settings_.Salesforce.Username, "v-SALESFORCE_USER");
  EXPECT_EQ(settings_.Salesforce.Password, "v-SALESFORCE_PWD");
  EXPECT_EQ(settings_.Salesforce.SecurityToken, "v-SALESFORCE_SECURITY_TOKEN");
  EXPECT_EQ(settings_.Salesforce.ClientID, "v-SALESFORCE_CLIENT_ID");
  EXPECT_EQ(settings_.RMM.Username, "v-RMM_USERNAME");
  EXPECT_EQ(settings_.RMM.Password, "v-RMM_PASSWORD");
  EXPECT_EQ(settings_.RMM.MainURL, "https://rmm.example.test/api/");
  EXPECT_EQ(settings_.Run.TeamsURL, "default");
  EXPECT_EQ(settings_.Salesforce.LoginURL, "https://login.salesforce.com");
}

TEST_F(InitTest, EnvFileSuppliesWithoutOverriding) {
  SetRequired();
  ::setenv("RMM_PASSWORD", "from-env", 1);
  ::setenv("TEAMS_URL", "", 1);  // present but empty: the file may not fill it
  // The relative path falls in the scratch directory, the working directory of the test. The
  // temporary stream closes at the end of this statement, so the file is complete before init
  // reads it.
  std::ofstream(".env") << "RMM_PASSWORD=from-file\nSALESFORCE_LOGIN_URL=http://127.0.0.1:9\n"
                           "TEAMS_URL=https://teams.example.test/hook\n";
  // With the file found there is no line about a missing one, and nothing else is logged.
  EXPECT_EQ(RunInit(), "");
  EXPECT_EQ(settings_.RMM.Password, "from-env");
  EXPECT_EQ(settings_.Salesforce.LoginURL, "http://127.0.0.1:9");
  // Two rules meet here: the empty variable counts as present, so the file's address is ignored,
  // and an empty value then gives way to the default.
  EXPECT_EQ(settings_.Run.TeamsURL, "default");
}

TEST_F(InitTest, MainURLGetsOneFinalSlash) {
  struct Case {
    std::string given;
    std::string stored;
  };
  // A slash is added only when the last character is not one already. Two final slashes are
  // therefore kept, and a single blank is taken as an address and becomes a blank with a slash.
  for (const Case& c : std::vector<Case>{{"https://h/api", "https://h/api/"},
                                         {"https://h/api/", "https://h/api/"},
                                         {"https://h/api//", "https://h/api//"},
                                         {" ", " /"}}) {
    SetRequired();
    ::setenv("RMM_URL", c.given.c_str(), 1);
    RunInit();
    EXPECT_EQ(settings_.RMM.MainURL, c.stored) << c.given;
  }
}

TEST_F(InitTest, LevelNameIgnoresCaseAndUnknownNamesDisable) {
  struct Case {
    const char* name;
    Level level;
  };
  // The name is matched whole and without trimming: the leading blank makes " debug" an unknown
  // name, which silences the logger just as "disabled" does.
  for (const Case& c : std::vector<Case>{{"WARNING", Level::Warn},
                                         {"Error", Level::Error},
                                         {"fatal", Level::Fatal},
                                         {"info", Level::Info},
                                         {"disabled", Level::Disable},
                                         {"verbose", Level::Disable},
                                         {" debug", Level::Disable}}) {
    SetRequired();
    ::setenv("LOG_LEVEL", c.name, 1);
    RunInit();
    EXPECT_EQ(platform::Log().GetLevel(), c.level) << c.name;
  }
}

TEST_F(InitTest, UnderDisableMissingSettingsStayEmpty) {
  ::setenv("LOG_LEVEL", "disable", 1);
  ::setenv("SALESFORCE_PWD", " ", 1);  // a blank is a value
  // Apart from the blank password the required variables are missing here. At this level init
  // returns instead of ending the process, and no fatal line is logged.
  EXPECT_EQ(RunInit().find("[FTAL]"), std::string::npos);
  EXPECT_EQ(settings_.Salesforce.Username, "");
  EXPECT_EQ(settings_.Salesforce.Password, " ");
  // The final slash is added even to an empty address.
  EXPECT_EQ(settings_.RMM.MainURL, "/");
  EXPECT_EQ(settings_.Run.TeamsURL, "default");
}

TEST_F(InitTest, ProgressBarSettingIsReadAndDecidesWhereBarsAreDrawn) {
  SetRequired();
  RunInit();
  EXPECT_EQ(settings_.Run.ProgressBars, "always");  // unset: drawn as they always were
  ::setenv("PROGRESS_BAR", "auto", 1);
  RunInit();
  EXPECT_EQ(settings_.Run.ProgressBars, "auto");
  ::unsetenv("PROGRESS_BAR");

  struct Case {
    const char* setting;
    bool terminal;
    bool drawn;
  };
  // The terminal matters only for "auto"; the other two settings give the same answer with and
  // without one.
  for (const Case& c : std::vector<Case>{{"always", true, true},
                                         {"always", false, true},
                                         {"auto", true, true},
                                         {"auto", false, false},
                                         {"never", true, false},
                                         {"never", false, false}}) {
    EXPECT_EQ(brindlesync::drawsProgressBars(c.setting, c.terminal), c.drawn)
        << c.setting << (c.terminal ? " on a terminal" : " without a terminal");
  }
}

TEST_F(InitTest, DeparturesAreOffUnlessAskedFor) {
  SetRequired();
  RunInit();
  EXPECT_FALSE(settings_.Run.Departures.retireMissingAssets);
  EXPECT_FALSE(settings_.Run.Departures.disableDepartedUsers);
  EXPECT_EQ(settings_.Run.Departures.maxPercent, 50);
  ::setenv("RETIRE_MISSING_ASSETS", "on", 1);
  ::setenv("DISABLE_DEPARTED_USERS", "on", 1);
  ::setenv("DEPARTURE_MAX_PERCENT", "100", 1);
  EXPECT_EQ(RunInit().find("[FTAL]"), std::string::npos);
  EXPECT_TRUE(settings_.Run.Departures.retireMissingAssets);
  EXPECT_TRUE(settings_.Run.Departures.disableDepartedUsers);
  EXPECT_EQ(settings_.Run.Departures.maxPercent, 100);
  ::setenv("RETIRE_MISSING_ASSETS", "off", 1);
  ::unsetenv("DISABLE_DEPARTED_USERS");
  // The word "off" and an absent variable must both switch a feature back off.
  RunInit();
  EXPECT_FALSE(settings_.Run.Departures.retireMissingAssets);
  EXPECT_FALSE(settings_.Run.Departures.disableDepartedUsers);
}

// SALESFORCE_API_VERSION: 51.0 unless set; a version of another form is refused (under the level
// disable the default stays); the report's settings for many tenants.
TEST_F(InitTest, ApiVersionAndReportSettings) {
  SetRequired();
  RunInit();
  EXPECT_EQ(settings_.Salesforce.ApiVersion, "51.0");
  EXPECT_EQ(settings_.Run.ReportName, "");
  EXPECT_FALSE(settings_.Run.ReportFailuresOnly);
  ::setenv("SALESFORCE_API_VERSION", "62.0", 1);
  ::setenv("REPORT_NAME", "acme", 1);
  ::setenv("TEAMS_REPORT", "failures", 1);
  EXPECT_EQ(RunInit().find("[FTAL]"), std::string::npos);
  EXPECT_EQ(settings_.Salesforce.ApiVersion, "62.0");
  EXPECT_EQ(settings_.Run.ReportName, "acme");
  EXPECT_TRUE(settings_.Run.ReportFailuresOnly);
  ::setenv("LOG_LEVEL", "disable", 1);
  // Accepted versions are digits without a leading zero, followed by .0; each of these breaks one
  // part of that form. The level is set to disable first because a refusal is otherwise fatal and
  // would end the test process.
  for (const char* bad : {"v62.0", "62", "62.1", "062.0", "6x.0"}) {
    ::setenv("SALESFORCE_API_VERSION", bad, 1);
    RunInit();
    EXPECT_EQ(settings_.Salesforce.ApiVersion, "51.0") << bad;
  }
}

// RUN_INTERVAL: unset, no interval; a duration of whole numbers with their units, s, m, h, d,
// from 1 s to 366 days; any other text refused (the interval stays unset under the level disable).
TEST_F(InitTest, RunIntervalIsADuration) {
  using brindlesync::parseRunInterval;
  using std::chrono::seconds;
  EXPECT_EQ(parseRunInterval("30m"), seconds(1800));
  EXPECT_EQ(parseRunInterval("24h"), seconds(86400));
  // Parts add up: 3600 + 1800 = 5400 seconds.
  EXPECT_EQ(parseRunInterval("1h30m"), seconds(5400));
  EXPECT_EQ(parseRunInterval("7d"), seconds(7 * 86400));
  EXPECT_EQ(parseRunInterval("45s"), seconds(45));
  EXPECT_EQ(parseRunInterval("1d12h"), seconds(129600));
  EXPECT_EQ(parseRunInterval("366d"), seconds(366 * 86400));
  // Besides the malformed texts, some are refused for their value: 0m and 0h0s total less than one
  // second, 367d is a day too long, and 8785h is one hour beyond 366 days, which are 8784 hours.
  // The twenty nines do not fit in 64 bits and must be refused rather than wrap round.
  for (const char* bad :
       {"", "30", "m", "0m", "0h0s", "-30m", "+30m", "30 m", " 30m", "30m ", "1.5h", "30M", "30min",
        "1w", "367d", "8785h", "99999999999999999999s", "h30", "30mm"}) {
    EXPECT_EQ(parseRunInterval(bad), std::nullopt) << bad;
  }

  SetRequired();
  RunInit();
  // In the settings, zero seconds stands for no interval; the parser itself refuses a zero
  // duration, so the two cannot be confused.
  EXPECT_EQ(settings_.Run.Metrics.RunInterval, seconds(0));
  ::setenv("RUN_INTERVAL", "30m", 1);
  EXPECT_EQ(RunInit().find("[FTAL]"), std::string::npos);
  EXPECT_EQ(settings_.Run.Metrics.RunInterval, seconds(1800));
  ::setenv("LOG_LEVEL", "disable", 1);
  ::setenv("RUN_INTERVAL", "half an hour", 1);
  RunInit();
  EXPECT_EQ(settings_.Run.Metrics.RunInterval, seconds(0));
}

TEST_F(InitTest, CheckEnvPrefersValueThenDefault) {
  // With the logger disabled, the last check below can ask for an unset variable with an empty
  // default and get the empty string back.
  platform::Log().SetLevel(Level::Disable);
  ::setenv("SET", "x", 1);
  ::setenv("EMPTY", "", 1);
  EXPECT_EQ(brindlesync::checkEnv("SET", "d"), "x");
  EXPECT_EQ(brindlesync::checkEnv("EMPTY", "d"), "d");
  EXPECT_EQ(brindlesync::checkEnv("UNSET", "d"), "d");
  EXPECT_EQ(brindlesync::checkEnv("UNSET", ""), "");
}

}  // namespace
