/*
 * Checks that control characters in a message cannot start a new log line or reach the terminal as
 * commands. The first tests call AppendEscaped and FirstToEscape directly on single texts. The
 * fixture tests then send such texts through LeveledLogger and PlainLogger, with a fixed clock and
 * an output held in memory, and compare whole lines.
 */
#include "platform/log_escape.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/log.hpp"
#include "platform/output.hpp"

namespace {

using namespace std::chrono;

// The table splits some literals, as in "\x1b" "abc", because a hex escape takes in the hex digits
// that follow it: unsplit, the a, b and c would become part of the number.
struct EscapeCase {
  const char* name;
  // A std::string, not a char pointer, so that the case with a NUL in the middle keeps its 4
  // bytes.
  std::string in;
  std::string out;
};

// clang-format off
const EscapeCase kCases[] = {
    {"plain text", "Failed login", "Failed login"},
    {"empty", "", ""},
    {"tab stays", "a\tb", "a\tb"},
    {"line feed", "a\nb", "a\\x0ab"},
    {"forged line", "down\n[FTAL] 2026/12/18 03:00 La variable", "down\\x0a[FTAL] 2026/12/18 03:00 La variable"},
    {"accents stay", "Contact D\xC3\xA9sactiv\xC3\xA9", "Contact D\xC3\xA9sactiv\xC3\xA9"},
    {"no-break space stays", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
    {"ESC sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
    {"carriage return", "ok\rFAKE", "ok\\x0dFAKE"},
    {"NUL and 0x1f", std::string("a\0b\x1f", 4), "a\\x00b\\x1f"},
    {"DEL", "x\x7fy", "x\\x7fy"},
    {"C1 first and last", "\xC2\x80-\xC2\x9f", "\\u0080-\\u009f"},
    {"C1 CSI", "\xC2\x9b" "31m", "\\u009b31m"},
    {"lone continuation byte stays", "\x9b" "31m", "\x9b" "31m"},
    {"C2 at the end stays", "a\xC2", "a\xC2"},
    {"control right after a C2", "\xC2\x1b", "\xC2\\x1b"},
    {"first byte", "\x1b" "abc", "\\x1b" "abc"},
};
// clang-format on

TEST(LogEscape, TableOfTexts) {
  for (const auto& c : kCases) {
    // The text already there must remain, since escaping appends.
    std::string out = "prefix ";
    platform::AppendEscaped(out, c.in);
    EXPECT_EQ(out, "prefix " + c.out) << c.name;
    // Ties the two functions together: nothing to escape is found exactly when the output equals
    // the input.
    EXPECT_EQ(platform::FirstToEscape(c.in) == std::string_view::npos, c.in == c.out) << c.name;
  }
}

TEST(LogEscape, EveryC0ControlButTab) {
  for (int b = 0; b < 0x20; ++b) {
    std::string out;
    // Built by count and character because byte 0 would end a C string at once.
    platform::AppendEscaped(out, std::string(1, static_cast<char>(b)));
    if (b == '\t') {
      EXPECT_EQ(out, std::string(1, static_cast<char>(b))) << b;
    } else {
      // Backslash, x, two hex digits and the closing NUL make 5; %02x keeps the leading zero, so 7
      // gives \x07.
      char want[5];
      std::snprintf(want, sizeof want, "\\x%02x", b);
      EXPECT_EQ(out, want) << b;
    }
  }
}

class FixedClock final : public platform::Clock {
 public:
  system_clock::time_point Now() const override {
    return system_clock::time_point{seconds{1709622249}};  // 2024-03-05 07:04:09 UTC
  }
  steady_clock::time_point Monotonic() const override { return {}; }
};

class EscapedLinesTest : public ::testing::Test {
 protected:
  // The expected lines hold a local time, so the zone is fixed before a logger writes; tzset makes
  // the C library take up the new TZ.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  FixedClock clock_;
  platform::StringOutput out_;
  platform::ExitFunction no_exit_ = [](int) {};
};

// The loggers escape the message only: the colour sequences around the tag are ours.
TEST_F(EscapedLinesTest, LeveledLoggerEscapesTheMessageNotItsColours) {
  platform::LeveledLogger log(out_, clock_, true, no_exit_);
  log.Error("id=", "\x1b[8m", 7);
  log.Errorf("body: %v", "a\rb\xC2\x9b");
  EXPECT_EQ(out_.Text(),
            "\x1b[31m[ERRO]\x1b[0m 2024/03/05 07:04 id=\\x1b[8m7\n"
            "\x1b[31m[ERRO]\x1b[0m 2024/03/05 07:04 body: a\\x0db\\u009b\n");
}

TEST_F(EscapedLinesTest, PlainLoggerEscapesAndKeepsItsTrailingLineFeed) {
  platform::PlainLogger log(out_, clock_, no_exit_);
  // "Failed resp.body: " ends in a blank and the join adds another, hence two in the expected
  // line. The last line feed ends the line, but the carriage return before it is escaped.
  log.Print("[larkspur]", "Failed resp.body: ", "\x1b]0;x\x07\r\n");
  // Without a line feed of its own the line gets one; the next call brings one and it is not
  // doubled.
  log.Printf("%v", "DEL\x7f");
  log.Printf("code : %v\n", 500);
  EXPECT_EQ(out_.Text(),
            "2024/03/05 07:04:09 [larkspur] Failed resp.body:  \\x1b]0;x\\x07\\x0d\n"
            "2024/03/05 07:04:09 DEL\\x7f\n"
            "2024/03/05 07:04:09 code : 500\n");
}

// One event, one line: a body or a record value that holds line breaks and a forged tag stays
// inside the line it belongs to, in both loggers.
TEST_F(EscapedLinesTest, LineBreaksFromPeersNeverStartALine) {
  const std::string forged = "down\r\n[FTAL] 2026/12/18 03:00 La variable d'environnement\n";
  platform::LeveledLogger leveled(out_, clock_, false, no_exit_);
  leveled.Error(forged, "during request salesforce:", "SELECT Id\nFROM Contact");
  platform::PlainLogger plain(out_, clock_, no_exit_);
  plain.Print("[larkspur]", "Failed resp.body: ", "a\n\nb");
  // This text ends in two line feeds: the first is escaped as part of the message and the second
  // ends the line.
  plain.Print(forged + "\n");
  // Both loggers write to the same output, so their lines stand in call order.
  const std::string text = out_.Text();
  EXPECT_EQ(text,
            "[ERRO] 2024/03/05 07:04 down\\x0d\\x0a[FTAL] 2026/12/18 03:00 La variable "
            "d'environnement\\x0aduring request salesforce:SELECT Id\\x0aFROM Contact\n"
            "2024/03/05 07:04:09 [larkspur] Failed resp.body:  a\\x0a\\x0ab\n"
            "2024/03/05 07:04:09 down\\x0d\\x0a[FTAL] 2026/12/18 03:00 La variable "
            "d'environnement\\x0a\n");
}

}  // namespace
