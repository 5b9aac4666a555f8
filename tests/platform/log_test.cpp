/*
 * Checks the lines that LeveledLogger and PlainLogger write, which levels let them through, and
 * when a fatal event ends the process. The fixture supplies a stopped clock, an output in memory
 * and an exit function that counts calls, so a test can go on after Fatal. Further tests cover the
 * JSON and journal forms, the subject scopes, the collecting of fatals and the names of levels.
 * The last test uses the global logger in a process of its own, where the exit is real.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace {

using namespace std::chrono;

// A clock stopped at one instant.
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(system_clock::time_point t) : t_(t) {}
  system_clock::time_point Now() const override { return t_; }
  // Stands still at the zero point, so no time passes by this clock either.
  steady_clock::time_point Monotonic() const override { return steady_clock::time_point{}; }

 private:
  system_clock::time_point t_;
};

class LoggerTest : public ::testing::Test {
 protected:
  // Text lines show local time, so the zone is set to UTC before a test creates its logger.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2024-03-05 07:04:09 UTC
  FixedClock clock_{system_clock::time_point{seconds{1709622249}}};
  platform::StringOutput out_;
  int exits_ = 0;
  // Returns instead of ending the process, so the lines after a Fatal still run. It captures the
  // fixture, which outlives the loggers created inside the tests.
  platform::ExitFunction count_exits_ = [this](int status) {
    EXPECT_EQ(status, 1);
    ++exits_;
  };
};

TEST_F(LoggerTest, LeveledLineLayoutAndTags) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  // Debug is the most talkative level; without it the Debugf line might be filtered out.
  log.SetLevel(platform::Level::Debug);
  log.Info("hello");
  log.Debugf("n=%v s=%v", 3, "x");
  log.Warn("w");
  log.Error("e");
  EXPECT_EQ(out_.Text(),
            "[INFO] 2024/03/05 07:04 hello\n"
            "[DBUG] 2024/03/05 07:04 n=3 s=x\n"
            "[WARN] 2024/03/05 07:04 w\n"
            "[ERRO] 2024/03/05 07:04 e\n");
  EXPECT_EQ(exits_, 0);
}

TEST_F(LoggerTest, CollectedFatalsNeitherPrintNorEndAtAnyLevel) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  std::vector<std::string> collected;
  // While a collector is set, fatal messages go to it instead of to the output and the exit
  // function, even at Disable. It gets the message unescaped: the ESC byte arrives as it was
  // logged.
  log.CollectFatals([&collected](const std::string& message) { collected.push_back(message); });
  for (platform::Level level : {platform::Level::Debug, platform::Level::Disable}) {
    log.SetLevel(level);
    log.Fatalf("La variable d'environnement '%v' n'est pas correctement définie.", "RMM_URL");
    // Joins to "two2" and the colour sequence without blanks, since the number has a text on both
    // sides.
    log.Fatal("two", 2, "\x1b[31m");
  }
  // The loop ended at Disable, so this error is dropped.
  log.Error("not printed at disable");
  EXPECT_EQ(collected, (std::vector<std::string>{
                           "La variable d'environnement 'RMM_URL' n'est pas correctement définie.",
                           "two2\x1b[31m",
                           "La variable d'environnement 'RMM_URL' n'est pas correctement définie.",
                           "two2\x1b[31m"}));
  EXPECT_EQ(exits_, 0);
  // The logger remembers that a fatal event occurred even though nothing was printed and no exit
  // was called.
  EXPECT_TRUE(log.FatalLogged());
  // Nothing printed at disable, the collected fatals included.
  EXPECT_EQ(out_.Text(), "");
  log.SetLevel(platform::Level::Error);
  log.Error("e");
  EXPECT_EQ(out_.Text(), "[ERRO] 2024/03/05 07:04 e\n");
  // Ended: a fatal event is a fatal event again.
  log.CollectFatals({});
  log.Fatal("f");
  EXPECT_EQ(exits_, 1);
  // Two messages at each of two levels make 4; "f" came after the collector was removed and is not
  // among them.
  EXPECT_EQ(collected.size(), 4u);
}

TEST_F(LoggerTest, ColourWrapsTheTagOnly) {
  platform::LeveledLogger log(out_, clock_, true, count_exits_);
  log.Error("boom");
  // The reset sequence follows the tag directly, so the time and the message keep the terminal's
  // own colour.
  EXPECT_EQ(out_.Text(), "\x1b[31m[ERRO]\x1b[0m 2024/03/05 07:04 boom\n");
}

// LOG_FORMAT: json lines with the UTC instant, the level, the logger and the message escaped as
// JSON; journal lines behind their priority; never colour.
TEST_F(LoggerTest, JsonAndJournalForms) {
  // Colour is switched on here on purpose: the expected JSON lines must come out without it.
  platform::LeveledLogger log(out_, clock_, true, count_exits_);
  platform::StringOutput plainOut;
  platform::PlainLogger plain(plainOut, clock_, count_exits_);
  log.SetLevel(platform::Level::Debug);
  log.SetFormat(platform::LogFormat::Json);
  plain.SetFormat(platform::LogFormat::Json);
  log.Warnf("a \"quoted\" %v", "line\nwith\x1b[31m controls \xff");
  log.Debug("d");
  // Print takes no level, so its JSON line reports "info".
  plain.Print("[larkspur]", "x");
  EXPECT_EQ(out_.Text(),
            "{\"time\":\"2024-03-05T07:04:09.000Z\",\"level\":\"warn\",\"logger\":\"run\",\"msg\":"
            "\"a \\\"quoted\\\" line\\u000awith\\u001b[31m controls \\ufffd\"}\n"
            "{\"time\":\"2024-03-05T07:04:09.000Z\",\"level\":\"debug\",\"logger\":\"run\",\"msg\":"
            "\"d\"}\n");
  EXPECT_EQ(plainOut.Text(),
            "{\"time\":\"2024-03-05T07:04:09.000Z\",\"level\":\"info\",\"logger\":\"plain\","
            "\"msg\":\"[larkspur] x\"}\n");

  platform::StringOutput journal;
  platform::LeveledLogger journaled(journal, clock_, true, count_exits_);
  journaled.SetLevel(platform::Level::Debug);
  journaled.SetFormat(platform::LogFormat::Journal);
  // The numbers are the syslog priorities: 3 for errors, 4 for warnings, 6 for information and 7
  // for debugging. The rest of the line keeps the text layout.
  journaled.Error("e");
  journaled.Warn("w");
  journaled.Info("i");
  journaled.Debug("d");
  EXPECT_EQ(journal.Text(),
            "<3>[ERRO] 2024/03/05 07:04 e\n<4>[WARN] 2024/03/05 07:04 w\n"
            "<6>[INFO] 2024/03/05 07:04 i\n<7>[DBUG] 2024/03/05 07:04 d\n");
  EXPECT_EQ(platform::JournalPriority("fatal"), 2);
  // Format names are matched with their case, unlike the level names, where "DISABLED" and "Error"
  // are accepted.
  EXPECT_FALSE(platform::LogFormatFromName("JSON"));
}

// A line logged within an account's scope, and within a record's inside it, names them; the
// scopes end with their blocks, and a text line never shows them.
TEST_F(LoggerTest, JsonLinesNameTheirRecordAndAccount) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  log.SetLevel(platform::Level::Info);
  log.SetFormat(platform::LogFormat::Json);
  {
    // The scope is held by a named object and lasts until its block closes; an unnamed temporary
    // would end at once and the line below would carry no account.
    const platform::LogSubjectScope account("001A");
    log.Info("a");
    {
      // Adds service, kind and id for the inner block while the account of the outer one still
      // applies. The quote in the id checks that these values are escaped too.
      const platform::LogSubjectScope record("rmm", "user", "003\"x");
      log.Info("r");
    }
    // The record's scope has ended, so just the account is left.
    log.Info("a again");
  }
  log.Info("none");
  const std::string head =
      "{\"time\":\"2024-03-05T07:04:09.000Z\",\"level\":\"info\",\"logger\":\"run\",";
  EXPECT_EQ(out_.Text(), head + "\"msg\":\"a\",\"account\":\"001A\"}\n" + head +
                             "\"msg\":\"r\",\"service\":\"rmm\",\"kind\":\"user\",\"id\":"
                             "\"003\\\"x\",\"account\":\"001A\"}\n" +
                             head + "\"msg\":\"a again\",\"account\":\"001A\"}\n" + head +
                             "\"msg\":\"none\"}\n");
  platform::StringOutput text;
  platform::LeveledLogger plainText(text, clock_, false, count_exits_);
  // Still in force when the text line is written, which must not show it.
  const platform::LogSubjectScope account("001A");
  plainText.Info("t");
  EXPECT_EQ(text.Text(), "[INFO] 2024/03/05 07:04 t\n");
}

TEST_F(LoggerTest, JoinsOnlyNeighbouringNonTexts) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  platform::Error err("bad status");
  log.Info("agents", "X1", err);
  // A blank goes between two values when neither is a text: 1 and 2 give "1 2", "a" attaches on
  // both sides, and 3 and true give "3 true".
  log.Info(1, 2, "a", 3, true);
  EXPECT_EQ(out_.Text(),
            "[INFO] 2024/03/05 07:04 agentsX1bad status\n"
            "[INFO] 2024/03/05 07:04 1 2a3 true\n");
}

TEST_F(LoggerTest, FormatWithoutValuesIsUnchanged) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  // With no values the text is not treated as a format, so %v stays in place.
  log.Infof("100%v done");
  EXPECT_EQ(out_.Text(), "[INFO] 2024/03/05 07:04 100%v done\n");
}

TEST_F(LoggerTest, LevelFiltersAndFatalExits) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  log.SetLevel(platform::Level::Error);
  log.Info("hidden");
  // Fatal ranks above the Error threshold: it is printed and the exit function is called once,
  // while Info is dropped.
  log.Fatal("gone");
  EXPECT_EQ(out_.Text(), "[FTAL] 2024/03/05 07:04 gone\n");
  EXPECT_EQ(exits_, 1);
}

TEST_F(LoggerTest, DisableSilencesFatalAndDoesNotExit) {
  platform::LeveledLogger log(out_, clock_, false, count_exits_);
  // An unknown name gives Disable, not a default level. At that level Fatalf neither prints nor
  // exits, so a caller cannot count on it to end the program.
  log.SetLevelByName("verbose");
  log.Fatalf("La variable d'environnement '%v' n'est pas correctement définie.", "X");
  EXPECT_EQ(out_.Text(), "");
  EXPECT_EQ(exits_, 0);
}

TEST(LevelNames, CaseInsensitiveAndUnknownDisables) {
  // Upper and lower case do not matter, but blanks are not trimmed: " debug" is unknown and so
  // gives Disable.
  struct Case {
    const char* name;
    platform::Level level;
  } cases[] = {
      {"disable", platform::Level::Disable}, {"DISABLED", platform::Level::Disable},
      {"fatal", platform::Level::Fatal},     {"Error", platform::Level::Error},
      {"WARNING", platform::Level::Warn},    {"warn", platform::Level::Warn},
      {"info", platform::Level::Info},       {"debug", platform::Level::Debug},
      {" debug", platform::Level::Disable},  {"verbose", platform::Level::Disable},
      {"", platform::Level::Disable},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::LevelFromName(c.name), c.level) << c.name;
}

TEST_F(LoggerTest, PlainLoggerJoinsWithBlanksAndEndsLines) {
  platform::PlainLogger log(out_, clock_, count_exits_);
  // Unlike the leveled logger, Print puts a blank between texts as well, and its time includes the
  // seconds.
  log.Print("[larkspur]", "request failed,", 400);
  // The line feed at the end of "body" serves as the end of the line, so no empty line follows.
  log.Print("[larkspur]", "Failed resp.body: ", "body\n");
  log.Printf("code %v\n", 404);
  EXPECT_EQ(out_.Text(),
            "2024/03/05 07:04:09 [larkspur] request failed, 400\n"
            "2024/03/05 07:04:09 [larkspur] Failed resp.body:  body\n"
            "2024/03/05 07:04:09 code 404\n");
}

TEST_F(LoggerTest, PlainFatalPrintsThenExits) {
  platform::PlainLogger log(out_, clock_, count_exits_);
  // Prints and exits with no level set beforehand.
  log.Fatal("send failed");
  EXPECT_EQ(out_.Text(), "2024/03/05 07:04:09 send failed\n");
  EXPECT_EQ(exits_, 1);
}

// Runs the statement in a child process, because the global logger is used without a replacement
// exit function and would end the test program. The level is set first, since a logger at Disable
// would not exit on Fatal.
TEST(LoggerDeath, FatalEndsTheProcessWithStatusOne) {
  EXPECT_EXIT(
      {
        platform::Log().SetLevel(platform::Level::Info);
        platform::Log().Fatal("stop");
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
