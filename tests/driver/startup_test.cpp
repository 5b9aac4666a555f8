// Start-up and the command line of the real binary, run with a controlled environment in a
// scratch working directory. Every address points at a closed loopback port, so nothing leaves
// the machine even once the logins follow start-up.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kRequired = {
    "SALESFORCE_USER",
    "SALESFORCE_PWD",
    "SALESFORCE_SECURITY_TOKEN",
    "SALESFORCE_CLIENT_ID",
    "RMM_USERNAME",
    "RMM_PASSWORD",
    "RMM_URL",
};

const std::string kStamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d)";
const std::string kNoEnvFile =
    R"(\[INFO\] )" + kStamp + R"( open \.env: no such file or directory\n)";

std::string FatalLine(const std::string& name) {
  return R"(\[FTAL\] )" + kStamp + " La variable d'environnement '" + name +
         R"(' n'est pas correctement définie\.\n)";
}

std::string Value(const std::string& name) {
  return name == "RMM_URL" ? "http://127.0.0.1:9/api" : "value-of-" + name;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* bin = std::getenv("BRINDLESYNC_BIN");
    ASSERT_NE(bin, nullptr) << "BRINDLESYNC_BIN is set by CTest";
    bin_ = bin;
    std::string pattern = (fs::temp_directory_path() / "startup-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void WriteEnvFile(const std::string& text) { std::ofstream(dir_ / ".env") << text; }

  // Runs the binary with exactly `vars` ("NAME=value") besides TZ, the sanitizer settings and
  // a loopback Salesforce login address.
  testsupport::ProcessResult Run(const std::vector<std::string>& vars,
                                 const std::vector<std::string>& args = {}) {
    testsupport::ProcessOptions options;
    options.env = testsupport::SanitizerEnv();
    options.env.push_back("TZ=UTC");
    options.env.insert(options.env.end(), vars.begin(), vars.end());
    options.cwd = dir_.string();
    std::vector<std::string> argv = {bin_};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcessResult result = testsupport::RunProcess(argv, options);
    EXPECT_EQ(result.error, "");
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // Every required variable except those named in `without`.
  static std::vector<std::string> AllSetExcept(const std::vector<std::string>& without) {
    std::vector<std::string> vars = {"SALESFORCE_LOGIN_URL=http://127.0.0.1:9"};
    for (const std::string& name : kRequired) {
      if (std::find(without.begin(), without.end(), name) == without.end()) {
        vars.push_back(name + "=" + Value(name));
      }
    }
    return vars;
  }

  void ExpectNamedOnlyIfBad(const std::string& name, const std::string& value, bool fatal);

  std::string bin_;
  fs::path dir_;
};

bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Starts the job with every required setting and NAME=VALUE: when `fatal`, exit status 1 and the
// fatal line naming NAME after the required settings were read; otherwise no line names it.
void StartupTest::ExpectNamedOnlyIfBad(const std::string& name, const std::string& value,
                                       bool fatal) {
  auto vars = AllSetExcept({});
  vars.push_back(name + "=" + value);
  const auto result = Run(vars);
  const std::string line = "La variable d'environnement '" + name + "'";
  if (fatal) {
    EXPECT_EQ(result.exit_status, 1) << name << "=" << value;
    EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + FatalLine(name)))
        << value << ": " << result.stdout_text;
  } else {
    EXPECT_EQ(result.stdout_text.find(line), std::string::npos) << value;
  }
}

TEST_F(StartupTest, EmptyEnvironmentNamesTheFirstVariable) {
  const auto result = Run({});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + FatalLine("SALESFORCE_USER")))
      << result.stdout_text;
  EXPECT_EQ(result.stderr_text, "");
}

TEST_F(StartupTest, FirstMissingVariableInTableOrderIsNamed) {
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    // RMM_URL is missing too, and is never the one named unless it is the first.
    const auto result = Run(AllSetExcept({kRequired[i], "RMM_URL"}));
    EXPECT_EQ(result.exit_status, 1) << kRequired[i];
    EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + FatalLine(kRequired[i])))
        << kRequired[i] << ":\n"
        << result.stdout_text;
  }
}

TEST_F(StartupTest, EmptyValueIsMissingButABlankIsNot) {
  auto vars = AllSetExcept({"SALESFORCE_CLIENT_ID", "RMM_PASSWORD"});
  vars.push_back("SALESFORCE_CLIENT_ID= ");
  vars.push_back("RMM_PASSWORD=");
  const auto result = Run(vars);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + FatalLine("RMM_PASSWORD")))
      << result.stdout_text;
}

TEST_F(StartupTest, EnvFileSuppliesMissingVariables) {
  WriteEnvFile(
      "# settings\nSALESFORCE_USER=u\nexport SALESFORCE_PWD='p'\nSALESFORCE_SECURITY_TOKEN=t\n"
      "SALESFORCE_CLIENT_ID=c\nRMM_USERNAME=r\n");
  const auto result = Run({});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(Matches(result.stdout_text, FatalLine("RMM_PASSWORD"))) << result.stdout_text;
}

TEST_F(StartupTest, EnvFileNeverOverridesThePresentEnvironment) {
  WriteEnvFile("SALESFORCE_USER=from-file\nSALESFORCE_PWD=from-file\nLOG_LEVEL=disable\n");
  // The present empty SALESFORCE_PWD and LOG_LEVEL win over the file's values.
  const auto result = Run({"SALESFORCE_PWD=", "LOG_LEVEL="});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(Matches(result.stdout_text, FatalLine("SALESFORCE_PWD"))) << result.stdout_text;
}

TEST_F(StartupTest, FailingEnvFileSetsNothingAndIsReported) {
  WriteEnvFile("SALESFORCE_USER=u\nSALESFORCE_PWD=p\nFOO\n");
  const auto result = Run({});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(Matches(
      result.stdout_text,
      R"(\[INFO\] )" + kStamp + " Can't separate key from value\n" + FatalLine("SALESFORCE_USER")))
      << result.stdout_text;
}

TEST_F(StartupTest, LevelNameIgnoresCase) {
  // Warn still shows fatal lines; the info line comes before the level is set.
  const auto result = Run({"LOG_LEVEL=WARNING"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + FatalLine("SALESFORCE_USER")))
      << result.stdout_text;
}

TEST_F(StartupTest, UnknownLevelSilencesTheLogAndMissingSettingsDoNotStop) {
  // Without .env, its info line would come before the level is set.
  WriteEnvFile("# nothing here\n");
  const auto result = Run({"LOG_LEVEL=verbose", "SALESFORCE_LOGIN_URL=http://127.0.0.1:9"});
  // The run goes to its end; its account query, without a session, fails: status 1.
  EXPECT_EQ(result.exit_status, 1);
  // No log line at all (a finished progress bar's line feed is not one).
  EXPECT_TRUE(Matches(result.stdout_text, R"(\n*)")) << result.stdout_text;
}

TEST_F(StartupTest, EverySettingPresentPassesStartUp) {
  const auto result = Run(AllSetExcept({}));
  EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + "(.|\n)*")) << result.stdout_text;
  EXPECT_EQ(result.stdout_text.find("La variable d'environnement"), std::string::npos);
}

// The secret settings from files: NAME_FILE (also named by .env) and systemd's credentials
// directory pass start-up as the variables do; an empty file is a missing setting.
TEST_F(StartupTest, SecretsFromFilesPassStartUp) {
  fs::create_directory(dir_ / "credentials");
  const auto secret = [this](const std::string& name, const std::string& text, mode_t mode) {
    std::ofstream(dir_ / name) << text;
    ::chmod((dir_ / name).c_str(), mode);
    return (dir_ / name).string();
  };
  secret("credentials/SALESFORCE_PWD", "p\n", 0400);
  const std::string token = secret("token", "t\r\n", 0640);
  WriteEnvFile("SALESFORCE_SECURITY_TOKEN_FILE=" + token + "\n");
  auto vars = AllSetExcept({"SALESFORCE_PWD", "SALESFORCE_SECURITY_TOKEN", "RMM_PASSWORD"});
  vars.push_back("CREDENTIALS_DIRECTORY=" + (dir_ / "credentials").string());
  vars.push_back("RMM_PASSWORD_FILE=" + secret("rmm", "r", 0600));
  const auto passed = Run(vars);
  // Start-up passes: the only fatal lines are those of the logins, to closed ports.
  EXPECT_EQ(passed.stdout_text.find("La variable"), std::string::npos) << passed.stdout_text;
  EXPECT_EQ(passed.stdout_text.find("Le fichier"), std::string::npos) << passed.stdout_text;
  EXPECT_NE(passed.stdout_text.find("Post \"http://127.0.0.1:9/"), std::string::npos)
      << passed.stdout_text;

  vars.back() = "RMM_PASSWORD_FILE=" + secret("empty", "\n", 0600);
  const auto empty = Run(vars);
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_TRUE(Matches(empty.stdout_text, FatalLine("RMM_PASSWORD"))) << empty.stdout_text;
}

// A text matched as it stands.
std::string Literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
}

// A secret file refused is one fatal line at start-up naming the setting, never its value, and
// no login follows.
TEST_F(StartupTest, RefusedSecretFilesEndStartUp) {
  const std::string value = "s3cr3t-v4lue";
  const auto secret = [this, &value](const std::string& name, mode_t mode) {
    std::ofstream(dir_ / name) << value;
    ::chmod((dir_ / name).c_str(), mode);
    return (dir_ / name).string();
  };
  fs::create_directory(dir_ / "credentials");
  secret("credentials/TEAMS_URL", 0644);
  const struct {
    std::string without;  // the required setting the case gives otherwise
    std::vector<std::string> vars;
    std::string line;
  } cases[] = {
      {"RMM_PASSWORD",
       {"RMM_PASSWORD=" + value, "RMM_PASSWORD_FILE=" + secret("both", 0600)},
       "Les variables d'environnement 'RMM_PASSWORD' et 'RMM_PASSWORD_FILE' sont définies toutes "
       "les deux : n'en gardez qu'une."},
      {"RMM_PASSWORD",
       {"RMM_PASSWORD_FILE=" + (dir_ / "missing").string()},
       "Le fichier de la variable d'environnement 'RMM_PASSWORD_FILE' ne peut pas être lu : "
       "open: no such file or directory"},
      {"SALESFORCE_PWD",
       {"SALESFORCE_PWD_FILE=" + secret("open", 0604)},
       "Le fichier de la variable d'environnement 'SALESFORCE_PWD_FILE' est lisible par les "
       "autres utilisateurs : retirez-leur la lecture (chmod o-r)."},
      {"",
       {"CREDENTIALS_DIRECTORY=" + (dir_ / "credentials").string()},
       "Le fichier de la variable d'environnement 'TEAMS_URL' est lisible par les autres "
       "utilisateurs : retirez-leur la lecture (chmod o-r)."},
      {"",
       {"METRICS_PUSHGATEWAY_URL_FILE=" + dir_.string()},
       "Le fichier de la variable d'environnement 'METRICS_PUSHGATEWAY_URL_FILE' ne peut pas "
       "être lu : read: is a directory"},
  };
  for (const auto& c : cases) {
    auto vars = AllSetExcept({c.without});
    vars.insert(vars.end(), c.vars.begin(), c.vars.end());
    const auto result = Run(vars);
    EXPECT_EQ(result.exit_status, 1) << c.line;
    EXPECT_TRUE(Matches(result.stdout_text,
                        kNoEnvFile + R"(\[FTAL\] )" + kStamp + " " + Literal(c.line) + "\n"))
        << result.stdout_text;
    EXPECT_EQ(result.stdout_text.find(value), std::string::npos);
    EXPECT_EQ(result.stderr_text, "") << "no login after a refused secret";
  }
}

// Whole-number settings: a value out of range or not a whole number is named in a fatal line,
// after every required setting was read; an empty one is the default.
TEST_F(StartupTest, BadWholeNumberSettingsAreNamed) {
  struct Case {
    std::string name, value;
    bool fatal;
  };
  for (const Case& c : std::vector<Case>{{"MAX_ANSWER_MB", "0", true},
                                         {"MAX_ANSWER_MB", "12MB", true},
                                         {"MAX_ANSWER_MB", "-5", true},
                                         {"MAX_ANSWER_MB", " 5", true},
                                         {"MAX_ANSWER_MB", "99999999999999999999", true},
                                         {"MAX_ANSWER_MB", "", false},
                                         {"MAX_ANSWER_MB", "1", false},
                                         {"RETRY_BUDGET_S", "5m", true},
                                         {"RETRY_BUDGET_S", "-1", true},
                                         {"RETRY_BUDGET_S", "3601", true},
                                         {"RETRY_BUDGET_S", "0", false},
                                         {"RETRY_BUDGET_S", "3600", false},
                                         {"REQUEST_TIMEOUT_S", "0", true},
                                         {"REQUEST_TIMEOUT_S", "2.5", true},
                                         {"REQUEST_TIMEOUT_S", "3601", true},
                                         {"REQUEST_TIMEOUT_S", "1", false}}) {
    ExpectNamedOnlyIfBad(c.name, c.value, c.fatal);
  }
}

// RUN_INTERVAL: a duration such as 30m or 24h; anything else is named in a fatal line after the
// required settings, as the other settings are.
TEST_F(StartupTest, BadRunIntervalsAreNamed) {
  for (const auto& [value, fatal] : std::vector<std::pair<std::string, bool>>{{"30m", false},
                                                                              {"24h", false},
                                                                              {"", false},
                                                                              {"1h30m", false},
                                                                              {"30", true},
                                                                              {"0m", true},
                                                                              {"30 min", true},
                                                                              {"-1h", true},
                                                                              {"1.5h", true}}) {
    ExpectNamedOnlyIfBad("RUN_INTERVAL", value, fatal);
  }
}

// PROGRESS_BAR takes always, auto or never, exactly so; anything else is named in a fatal line
// after the required settings, as the other settings are.
TEST_F(StartupTest, BadProgressBarValuesAreNamed) {
  struct Case {
    std::string value;
    bool fatal;
  };
  for (const Case& c : std::vector<Case>{{"always", false},
                                         {"auto", false},
                                         {"never", false},
                                         {"", false},
                                         {"AUTO", true},
                                         {" never", true},
                                         {"off", true},
                                         {"0", true}}) {
    auto vars = AllSetExcept({});
    vars.push_back("PROGRESS_BAR=" + c.value);
    const auto result = Run(vars);
    if (c.fatal) {
      EXPECT_EQ(result.exit_status, 1) << c.value;
      EXPECT_TRUE(Matches(result.stdout_text, kNoEnvFile + FatalLine("PROGRESS_BAR")))
          << c.value << ": " << result.stdout_text;
    } else {
      EXPECT_EQ(result.stdout_text.find("'PROGRESS_BAR'"), std::string::npos) << c.value;
    }
  }
}

// The departure settings: on or off, and a share from 0 to 100; anything else is named in the
// fatal line, after every required setting was read.
TEST_F(StartupTest, BadDepartureSettingsAreNamed) {
  struct Case {
    std::string name, value;
    bool fatal;
  };
  for (const Case& c : std::vector<Case>{{"RETIRE_MISSING_ASSETS", "yes", true},
                                         {"RETIRE_MISSING_ASSETS", "ON", true},
                                         {"RETIRE_MISSING_ASSETS", "on ", true},
                                         {"RETIRE_MISSING_ASSETS", "on", false},
                                         {"RETIRE_MISSING_ASSETS", "off", false},
                                         {"RETIRE_MISSING_ASSETS", "", false},
                                         {"DISABLE_DEPARTED_USERS", "1", true},
                                         {"DISABLE_DEPARTED_USERS", "true", true},
                                         {"DISABLE_DEPARTED_USERS", "on", false},
                                         {"DEPARTURE_MAX_PERCENT", "101", true},
                                         {"DEPARTURE_MAX_PERCENT", "-1", true},
                                         {"DEPARTURE_MAX_PERCENT", "50%", true},
                                         {"DEPARTURE_MAX_PERCENT", "0", false},
                                         {"DEPARTURE_MAX_PERCENT", "100", false}}) {
    ExpectNamedOnlyIfBad(c.name, c.value, c.fatal);
  }
}

// The share of failed writes that fails a run: a whole number from 1 to 100, or unset.
TEST_F(StartupTest, BadFailWritesPercentIsNamed) {
  struct Case {
    std::string value;
    bool fatal;
  };
  for (const Case& c : std::vector<Case>{{"0", true},
                                         {"101", true},
                                         {"10%", true},
                                         {" 10", true},
                                         {"off", true},
                                         {"1", false},
                                         {"100", false},
                                         {"", false}}) {
    ExpectNamedOnlyIfBad("FAIL_WRITES_PERCENT", c.value, c.fatal);
  }
}

TEST_F(StartupTest, CommandLineOptionsReadNothing) {
  // A .env that would be reported if start-up ran.
  WriteEnvFile("NOT A SETTING\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdout_pattern;
    std::string stderr_pattern;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, std::string("brindlesync ") + BRINDLESYNC_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "brindlesync: unexpected argument '--bogus'[^\n]*\n"},
      {{"--help", "now"}, 2, "", "brindlesync: unexpected argument 'now'[^\n]*\n"},
      // Shown, never obeyed by the terminal.
      {{"\x1b[2J\rx"}, 2, "", R"(brindlesync: unexpected argument '\\x1b\[2J\\x0dx'[^\n]*\n)"},
  };
  for (const Case& c : cases) {
    const auto result = Run({}, c.args);
    EXPECT_EQ(result.exit_status, c.status) << c.args[0];
    EXPECT_TRUE(Matches(result.stdout_text, c.stdout_pattern)) << result.stdout_text;
    EXPECT_TRUE(Matches(result.stderr_text, c.stderr_pattern)) << result.stderr_text;
  }
  // The help, by its first line: a pattern over the whole text would have std::regex recurse once
  // per character, past the stack of a sanitizer build.
  const auto help = Run({}, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_TRUE(help.stdout_text.starts_with("Usage: brindlesync [--help | --version]\n"))
      << help.stdout_text;
  EXPECT_EQ(help.stderr_text, "");
}

}  // namespace
