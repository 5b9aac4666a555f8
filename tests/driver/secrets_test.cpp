// A secret setting's value from the variable, from the file NAME_FILE names, or from systemd's
// credentials directory; the files refused, with a line that names the setting and never the
// value.

#include "startup/secrets.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace brindlesync {
namespace {

namespace fs = std::filesystem;

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "secrets-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "credentials");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A file of the scratch directory with `text` and `mode`; gives its path.
  std::string File(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }

  tl::expected<std::string, platform::Error> Value(const std::string& name) {
    return secretValue(name, [this](const std::string& variable) -> std::optional<std::string> {
      auto it = env_.find(variable);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }

  fs::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(SecretsTest, EachSourceGivesTheValue) {
  env_ = {{"RMM_PASSWORD", "from-variable"}};
  EXPECT_EQ(Value("RMM_PASSWORD"), "from-variable");

  env_ = {{"RMM_PASSWORD_FILE", File("pw", "from-file")}};
  EXPECT_EQ(Value("RMM_PASSWORD"), "from-file");

  File("credentials/RMM_PASSWORD", "from-credentials\n", 0400);
  env_ = {{"CREDENTIALS_DIRECTORY", (dir_ / "credentials").string()}};
  EXPECT_EQ(Value("RMM_PASSWORD"), "from-credentials");
  // The credentials directory holds no file for this setting: no value, no refusal.
  EXPECT_EQ(Value("TEAMS_URL"), "");

  env_ = {};
  EXPECT_EQ(Value("RMM_PASSWORD"), "");
}

TEST_F(SecretsTest, TheVariableWinsOverTheFileWhichWinsOverTheCredentials) {
  File("credentials/SALESFORCE_PWD", "from-credentials", 0400);
  const std::string credentials = (dir_ / "credentials").string();
  const std::string file = File("pw", "from-file");
  env_ = {{"SALESFORCE_PWD", "from-variable"}, {"CREDENTIALS_DIRECTORY", credentials}};
  EXPECT_EQ(Value("SALESFORCE_PWD"), "from-variable");
  env_ = {{"SALESFORCE_PWD_FILE", file}, {"CREDENTIALS_DIRECTORY", credentials}};
  EXPECT_EQ(Value("SALESFORCE_PWD"), "from-file");
  // An empty variable is an unset one, as for every setting: the file is read.
  env_ = {{"SALESFORCE_PWD", ""}, {"SALESFORCE_PWD_FILE", file}};
  EXPECT_EQ(Value("SALESFORCE_PWD"), "from-file");
  env_ = {{"SALESFORCE_PWD_FILE", ""}, {"CREDENTIALS_DIRECTORY", credentials}};
  EXPECT_EQ(Value("SALESFORCE_PWD"), "from-credentials");
}

TEST_F(SecretsTest, OneFinalLineEndIsDropped) {
  const struct {
    const char* content;
    const char* value;
  } cases[] = {
      {"p@ss", "p@ss"},       {"p@ss\n", "p@ss"},   {"p@ss\r\n", "p@ss"},
      {"p@ss\n\n", "p@ss\n"}, {"p@ss\r", "p@ss\r"}, {" p@ss \t", " p@ss \t"},
      {"a\nb\n", "a\nb"},     {"\n", ""},           {"", ""},
  };
  for (const auto& c : cases) {
    env_ = {{"TEAMS_URL_FILE", File("url", c.content)}};
    EXPECT_EQ(Value("TEAMS_URL"), c.value) << c.content;
  }
}

TEST_F(SecretsTest, FilesOthersCannotReadAreTaken) {
  for (mode_t mode : {0400, 0600, 0640, 0440, 0460}) {
    env_ = {{"SALESFORCE_SECURITY_TOKEN_FILE", File("token", "t0ken", mode)}};
    EXPECT_EQ(Value("SALESFORCE_SECURITY_TOKEN"), "t0ken") << std::oct << mode;
  }
}

TEST_F(SecretsTest, RefusalsNameTheSettingNeverTheValue) {
  const std::string value = "s3cr3t-value";
  ::mkfifo((dir_ / "fifo").c_str(), 0600);
  fs::create_directory(dir_ / "dir");
  const std::string credentials = (dir_ / "credentials").string();
  File("credentials/METRICS_PUSHGATEWAY_URL", value, 0604);
  const std::string readable =
      "' est lisible par les autres utilisateurs : retirez-leur la "
      "lecture (chmod o-r).";
  const struct {
    std::map<std::string, std::string> env;
    std::string name;
    std::string message;
  } cases[] = {
      {{{"RMM_PASSWORD", value}, {"RMM_PASSWORD_FILE", File("both", value)}},
       "RMM_PASSWORD",
       "Les variables d'environnement 'RMM_PASSWORD' et 'RMM_PASSWORD_FILE' sont définies toutes "
       "les deux : n'en gardez qu'une."},
      {{{"RMM_PASSWORD_FILE", (dir_ / "missing").string()}},
       "RMM_PASSWORD",
       "Le fichier de la variable d'environnement 'RMM_PASSWORD_FILE' ne peut pas être lu : open: "
       "no such file or directory"},
      // The password itself written where its file's path belongs.
      {{{"RMM_PASSWORD_FILE", value}},
       "RMM_PASSWORD",
       "Le fichier de la variable d'environnement 'RMM_PASSWORD_FILE' ne peut pas être lu : open: "
       "no such file or directory"},
      {{{"SALESFORCE_PWD_FILE", (dir_ / "fifo").string()}},
       "SALESFORCE_PWD",
       "Le fichier de la variable d'environnement 'SALESFORCE_PWD_FILE' ne peut pas être lu : "
       "open: not a regular file"},
      {{{"SALESFORCE_PWD_FILE", (dir_ / "dir").string()}},
       "SALESFORCE_PWD",
       "Le fichier de la variable d'environnement 'SALESFORCE_PWD_FILE' ne peut pas être lu : "
       "read: is a directory"},
      {{{"TEAMS_URL_FILE", File("large", value + std::string(64 * 1024, 'x'))}},
       "TEAMS_URL",
       "Le fichier de la variable d'environnement 'TEAMS_URL_FILE' ne peut pas être lu : open: "
       "file too large (more than 64 KiB)"},
      {{{"SALESFORCE_CLIENT_SECRET_FILE", File("open", value, 0644)}},
       "SALESFORCE_CLIENT_SECRET",
       "Le fichier de la variable d'environnement 'SALESFORCE_CLIENT_SECRET_FILE" + readable},
      // Whoever may write it chooses the value: the address the report or the metrics go to.
      {{{"TEAMS_URL_FILE", File("writable", value, 0602)}},
       "TEAMS_URL",
       "Le fichier de la variable d'environnement 'TEAMS_URL_FILE' est modifiable par les autres "
       "utilisateurs : retirez-leur l'écriture (chmod o-w)."},
      {{{"CREDENTIALS_DIRECTORY", credentials}},
       "METRICS_PUSHGATEWAY_URL",
       "Le fichier de la variable d'environnement 'METRICS_PUSHGATEWAY_URL" + readable},
  };
  for (const auto& c : cases) {
    env_ = c.env;
    const auto got = Value(c.name);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().Text(), c.message);
    EXPECT_EQ(got.error().Text().find(value), std::string::npos) << got.error().Text();
  }
}

TEST_F(SecretsTest, TheLimitIsSixtyFourKibibytes) {
  env_ = {{"RMM_PASSWORD_FILE", File("max", std::string(64 * 1024, 'x'))}};
  EXPECT_EQ(Value("RMM_PASSWORD")->size(), 64u * 1024);
  env_ = {{"RMM_PASSWORD_FILE", File("over", std::string(64 * 1024 + 1, 'x'))}};
  EXPECT_FALSE(Value("RMM_PASSWORD"));
}

}  // namespace
}  // namespace brindlesync
