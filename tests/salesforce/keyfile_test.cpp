// The start-up check of the JWT private key's permissions, on real files.
#include "salesforce/keyFile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log.hpp"
#include "platform/output.hpp"
#include "salesforce/settings.hpp"

namespace salesforce {
namespace {

namespace fs = std::filesystem;

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "keyfile-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    key_ = (dir_ / "key.pem").string();
    std::ofstream(key_) << "-----BEGIN PRIVATE KEY-----\n";
    settings_.Auth = "jwt";
    settings_.JWTKeyFile = key_;
    platform::Log().SetLevel(platform::Level::Debug);
  }
  void TearDown() override {
    platform::Log().SetLevel(platform::Level::Info);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path dir_;
  std::string key_;
  platform::StringOutput leveled_;
  Settings settings_;
};

// Group read is allowed (a service group may hold the key); read by others is not.
TEST_F(KeyFileTest, AcceptsKeysThatOthersCannotRead) {
  struct Case {
    const char* name;
    std::string auth;
    mode_t mode;
    bool missing;
  };
  const Case cases[] = {
      {"owner only", "jwt", 0600, false},
      {"owner read only", "jwt", 0400, false},
      {"group read", "jwt", 0640, false},
      {"group write", "jwt", 0660, false},
      {"other write only", "jwt", 0602, false},
      {"other read, password login", "password", 0644, false},
      {"other read, client credentials", "client-credentials", 0644, false},
      // Left to the login, which names the file and the reason.
      {"missing file", "jwt", 0600, true},
  };
  for (const Case& c : cases) {
    settings_.Auth = c.auth;
    ASSERT_EQ(::chmod(key_.c_str(), c.mode), 0);
    settings_.JWTKeyFile = c.missing ? (dir_ / "missing.pem").string() : key_;
    platform::ScopedLogCapture capture(&leveled_, nullptr);
    EXPECT_TRUE(CheckKeyFile(settings_)) << c.name;
    EXPECT_EQ(leveled_.Text(), "") << c.name;
  }
}

TEST_F(KeyFileTest, KeyReadableByOthersIsFatalNamingTheVariable) {
  for (mode_t mode : {0644, 0604, 0444, 0666}) {
    ASSERT_EQ(::chmod(key_.c_str(), mode), 0);
    EXPECT_EXIT(
        {
          platform::ScopedLogCapture capture(&platform::StderrOutput(), nullptr);
          CheckKeyFile(settings_);
        },
        ::testing::ExitedWithCode(1),
        "^\\[FTAL\\] [0-9/]+ [0-9:]+ Le fichier de la variable d'environnement "
        "'SALESFORCE_JWT_KEY_FILE' est lisible par les autres utilisateurs")
        << std::oct << mode;
  }
}

// Under the level disable the fatal event neither prints nor ends the process.
TEST_F(KeyFileTest, UnderLevelDisableTheCheckFailsQuietly) {
  ASSERT_EQ(::chmod(key_.c_str(), 0644), 0);
  platform::Log().SetLevel(platform::Level::Disable);
  platform::ScopedLogCapture capture(&leveled_, nullptr);
  EXPECT_FALSE(CheckKeyFile(settings_));
  EXPECT_EQ(leveled_.Text(), "");
}

}  // namespace
}  // namespace salesforce
