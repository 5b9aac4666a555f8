// The job's one error value: its kinds, reason tokens and the errors of the file helpers.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/file.hpp"

namespace platform {
namespace {

TEST(ErrorTest, EachKindGivesAStableReason) {
  struct Case {
    Error error;
    ErrorKind kind;
    std::string reason;
    bool transient;
  };
  const std::vector<Case> cases = {
      {Error("a setting"), ErrorKind::Local, "local", false},
      {Error::Transport("Get \"u\": timed out", "timeout", true), ErrorKind::Transport,
       "transport:timeout", true},
      {Error::Transport("Get \"u\": ?", "", false), ErrorKind::Transport, "transport:other", false},
      {Error::Refused("refused", Refusal{"salesforce", 400, "INVALID_FIELD", "m"}),
       ErrorKind::Refused, "salesforce:INVALID_FIELD", false},
      {Error::Refused("bad status", Refusal{"", 502, {}, {}}, true), ErrorKind::Refused, "http:502",
       true},
      {Error::Refused("unsuccessful", Refusal{"salesforce", 0, {}, {}}), ErrorKind::Refused,
       "refused", false},
      {Error::Decode("json: x"), ErrorKind::Decode, "decode", false},
      {Error::Stopped("stopping"), ErrorKind::Stopped, "stopped", false},
      {Error::Budget("not sent"), ErrorKind::Budget, "allowance", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.Text());
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.Reason(), c.reason);
    EXPECT_EQ(c.error.transient(), c.transient);
    EXPECT_EQ(c.error.heldBack(), c.kind == ErrorKind::Budget);
    EXPECT_EQ(c.error.refusal() != nullptr, c.kind == ErrorKind::Refused);
  }
}

TEST(ErrorTest, ANewTextOrRetryEndKeepsTheRest) {
  const Error refused =
      Error::Refused("secret text", Refusal{"salesforce", 503, "SERVER_UNAVAILABLE", "m"}, true);
  const Error told = refused.WithText("told").WithRetryEnd(RetryEnd::RetriesUsed);
  EXPECT_EQ(told.Text(), "told");
  EXPECT_EQ(told.Reason(), "salesforce:SERVER_UNAVAILABLE");
  EXPECT_TRUE(told.transient());
  EXPECT_EQ(told.retryEnd(), RetryEnd::RetriesUsed);
  EXPECT_EQ(refused.retryEnd(), RetryEnd::None);
}

TEST(ErrorTest, AFileRefusedSaysItsStepAndTheSystemsError) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  auto missing = ReadSmallFile((dir / "brindlesync-no-such-file").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step(), "open");
  EXPECT_EQ(missing.error().systemError(), ENOENT);
  EXPECT_EQ(missing.error().Text(), "no such file or directory");
  EXPECT_EQ(missing.error().Reason(), "local");

  auto directory = ReadSmallFile(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().step(), "read");
  EXPECT_EQ(directory.error().Text(), "is a directory");

  auto fifoLike = ReadSmallFile("/dev/null");
  ASSERT_FALSE(fifoLike);
  EXPECT_EQ(fifoLike.error().step(), "open");
  EXPECT_EQ(fifoLike.error().Text(), "not a regular file");
  EXPECT_EQ(fifoLike.error().systemError(), 0);
}

}  // namespace
}  // namespace platform
