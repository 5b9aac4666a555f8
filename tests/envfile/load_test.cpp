// Load against real files in a scratch directory and the real process environment. Every test
// uses its own variable names and removes them afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "envfile/envfile.hpp"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so names_ starts empty and SetUp gives
// dir_ a fresh directory. The environment belongs to the process and outlives the object. Suffixes
// such as A and B come back in several tests, which works because Var and TearDown both unset the
// names.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    // dir_ takes it only after success, so TearDown is never handed the unfilled pattern.
    std::string pattern = (fs::temp_directory_path() / "envfile-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const std::string& name : names_) ::unsetenv(name.c_str());
    std::error_code ignored;
    // The overload with an error code does not report a failed removal by throwing, so it cannot
    // turn a passing test into a failing one.
    fs::remove_all(dir_, ignored);
  }

  // A variable name of this test, removed from the environment before and after.
  std::string Var(const std::string& suffix) {
    std::string name = "ENVFILE_TEST_" + suffix;
    ::unsetenv(name.c_str());
    // Names that a test expects to stay unset are recorded too. If the loader sets one by mistake,
    // TearDown still clears it before the next test.
    names_.push_back(name);
    return name;
  }
  std::string Write(const std::string& filename, const std::string& text) {
    const fs::path path = dir_ / filename;
    // Binary mode keeps the line ends and NUL bytes of the text as given. The temporary stream
    // closes at the end of this statement, so the content is on file before the path is handed
    // out. Writing the same name again replaces the old content.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  // Null means unset and an empty string means set to nothing, a difference several tests rely on.
  // The pointer refers to the environment itself, so read it before the variable is changed again.
  static const char* Get(const std::string& name) { return std::getenv(name.c_str()); }

  fs::path dir_;
  std::vector<std::string> names_;
};

TEST_F(LoadTest, SetsTheFileVariables) {
  const std::string a = Var("A"), b = Var("B");
  // The second line combines the export prefix, double quotes and a reference to the line before:
  // with A as 1, "${A} two" becomes "1 two".
  const std::string file = Write("vars", a + "=1\nexport " + b + "=\"${" + a + "} two\"\n");
  auto loaded = envfile::Load({file});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  ASSERT_NE(Get(a), nullptr);
  EXPECT_STREQ(Get(a), "1");
  ASSERT_NE(Get(b), nullptr);
  EXPECT_STREQ(Get(b), "1 two");
}

TEST_F(LoadTest, MissingFileGivesTheOpenErrorAndSetsNothing) {
  const std::string later = Var("LATER");
  const std::string missing = (dir_ / "absent").string();
  const std::string second = Write("second", later + "=x\n");
  auto loaded = envfile::Load({missing, second});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "open " + missing + ": no such file or directory");
  EXPECT_EQ(Get(later), nullptr);  // later files are not read
}

TEST_F(LoadTest, DefaultIsDotEnvInTheWorkingDirectory) {
  // The working directory is shared by the whole process, so it is saved here and put back below.
  const fs::path before = fs::current_path();
  fs::current_path(dir_);
  // This call has to come before .env is written, as it checks the error for the absent default
  // file.
  auto missing = envfile::Load();
  const std::string v = Var("DEFAULT");
  Write(".env", v + "=here\n");
  auto present = envfile::Load({});
  // Restored before the assertions, because a failed ASSERT leaves the test at once and later
  // tests would then run in a directory that TearDown has removed.
  fs::current_path(before);

  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "open .env: no such file or directory");
  ASSERT_TRUE(present.has_value()) << present.error().Text();
  EXPECT_STREQ(Get(v), "here");
  EXPECT_EQ(envfile::detail::filenamesOrDefault({}), std::vector<std::string>{".env"});
  // Given names keep their order, b before a, which matters because the first file to define a
  // name wins.
  EXPECT_EQ(envfile::detail::filenamesOrDefault({"b", "a"}), (std::vector<std::string>{"b", "a"}));
}

TEST_F(LoadTest, AFailingFileSetsNothingOfItself) {
  struct Case {
    std::string name;
    std::string text;
  };
  const std::string a = Var("FIRST"), b = Var("SECOND");
  // In both cases two good assignments come before the fault, so a loader that set variables while
  // still reading would be caught. The 70000 bytes are over the limit for one line.
  const std::vector<Case> cases = {
      {"bad third line", a + "=1\n" + b + "=2\nFOO\n"},
      {"long line", a + "=1\n" + b + "=2\n" + std::string(70000, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    auto loaded = envfile::Load({Write("bad", c.text)});
    EXPECT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(Get(a), nullptr) << c.name;
    EXPECT_EQ(Get(b), nullptr) << c.name;
  }
  auto loaded = envfile::Load({Write("bad", a + "=1\n" + b + "=2\nFOO\n")});
  EXPECT_EQ(loaded.error().Text(), "Can't separate key from value");
}

TEST_F(LoadTest, ADirectoryGivesTheReadError) {
  // The same path rules do not give one error for all: a directory fails with a "read" error,
  // while a FIFO or a device gets an "open" error.
  fs::create_directory(dir_ / "sub");
  const std::string path = (dir_ / "sub").string();
  auto loaded = envfile::Load({path});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Text(), "read " + path + ": is a directory");
}

TEST_F(LoadTest, PresentVariableKeepsItsValueEvenWhenEmpty) {
  const std::string empty = Var("EMPTY"), set = Var("SET"), fresh = Var("FRESH");
  // Being present is what counts, not having a value: an empty variable must not be filled from
  // the file.
  ASSERT_EQ(::setenv(empty.c_str(), "", 1), 0);
  ASSERT_EQ(::setenv(set.c_str(), "mine", 1), 0);
  const std::string file = Write("vars", empty + "=file\n" + set + "=file\n" + fresh + "=file\n");
  ASSERT_TRUE(envfile::Load({file}).has_value());
  EXPECT_STREQ(Get(empty), "");
  EXPECT_STREQ(Get(set), "mine");
  EXPECT_STREQ(Get(fresh), "file");
}

TEST_F(LoadTest, FirstFileWinsWhenTwoDefineTheSameName) {
  const std::string a = Var("A"), b = Var("B");
  const std::string first = Write("first", a + "=one\n");
  // A is in both files and keeps "one", while B is only in the second file and is still set, so a
  // clash on one name does not drop the rest of that file.
  const std::string second = Write("second", a + "=two\n" + b + "=two\n");
  ASSERT_TRUE(envfile::Load({first, second}).has_value());
  EXPECT_STREQ(Get(a), "one");
  EXPECT_STREQ(Get(b), "two");
}

TEST_F(LoadTest, OverloadReplacesPresentVariables) {
  const std::string a = Var("A");
  ASSERT_EQ(::setenv(a.c_str(), "mine", 1), 0);
  // The second argument, true, makes the file win. The same starting point under Load keeps
  // "mine", as the test of present variables shows.
  ASSERT_TRUE(envfile::detail::loadFile(Write("vars", a + "=file\n"), true).has_value());
  EXPECT_STREQ(Get(a), "file");
}

TEST_F(LoadTest, RefusedVariablesAreLeftOutSilently) {
  const std::string good = Var("GOOD"), nul = Var("NUL");
  // Three entries cannot go into the environment: an empty name, a value with a NUL and a name
  // with a NUL. The NUL is added as a one-character string, because a literal would end at it when
  // joined.
  const std::string text = "=novalue\n" + good + "=yes\n" + nul + "=a" + std::string(1, '\0') +
                           "b\nBAD" + std::string(1, '\0') + "NAME=x\n";
  auto loaded = envfile::Load({Write("vars", text)});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_STREQ(Get(good), "yes");
  EXPECT_EQ(Get(nul), nullptr);
  // Catches a name cut off at its NUL, which would show up as BAD.
  EXPECT_EQ(Get("BAD"), nullptr);
}

TEST_F(LoadTest, CarriageReturnLineFeedFileSetsTheSameValues) {
  const std::string a = Var("CR");
  ASSERT_TRUE(envfile::Load({Write("vars", a + "=\"x y\"\r\n")}).has_value());
  EXPECT_STREQ(Get(a), "x y");
}

// Only a regular file of at most 4 MiB is read: a FIFO must not block the start-up, a device or
// a huge file must not fill the memory. The error reads like the open error.
TEST_F(LoadTest, OnlyRegularFilesOfAtMostFourMiBAreRead) {
  const std::string var = Var("SIZE");
  constexpr std::size_t kLimit = std::size_t{4} << 20;
  // Comment lines of 64 bytes, then the variable: exactly the limit, or one byte more.
  const std::string assignment = var + "=1\n";
  // The line feeds at offsets 63, 127 and so on keep each line short, so only the file size can
  // cause a refusal. The last filler byte is a line feed too, so the assignment starts its own
  // line. The size must be greater than the assignment's length, since the subtraction is
  // unsigned.
  auto fileOf = [&](std::size_t size) {
    std::string text(size - assignment.size(), '#');
    for (std::size_t i = 63; i < text.size(); i += 64) text[i] = '\n';
    text.back() = '\n';
    return text + assignment;
  };
  // Nothing ever writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // instead of failing it.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {Write("big", fileOf(kLimit + 1)),
       "open " + (dir_ / "big").string() + ": file too large (more than 4 MiB)"},
  };
  for (const Case& c : refused) {
    auto loaded = envfile::Load({c.path});
    ASSERT_FALSE(loaded.has_value()) << c.path;
    EXPECT_EQ(loaded.error().Text(), c.error);
    EXPECT_EQ(Get(var), nullptr) << c.path;
  }
  // The assignment is the last thing in the file, so finding its value shows that a file of
  // exactly 4194304 bytes is read to its end.
  ASSERT_TRUE(envfile::Load({Write("limit", fileOf(kLimit))}).has_value());
  EXPECT_STREQ(Get(var), "1");
}

}  // namespace
