// How the loader reads lines, values and references (no file system, no environment).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "envfile/envfile.hpp"

namespace {

using envfile::EnvMap;
using envfile::Parse;

// With ok false, key and value are not compared; only the error text is.
struct LineCase {
  std::string line;
  bool ok;
  std::string key;
  std::string value;
};

// GoogleTest finds this by the argument's type and uses it in failure messages. The brackets make
// blanks at either end of the line visible.
void PrintTo(const LineCase& c, std::ostream* os) { *os << '[' << c.line << ']'; }

class SingleLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(SingleLine, GivesKeyAndValue) {
  const LineCase& c = GetParam();
  // The empty second argument is the table of earlier variables, so these lines are read without
  // anything to refer to.
  auto kv = envfile::detail::parseLine(c.line, {});
  ASSERT_EQ(kv.has_value(), c.ok);
  if (!c.ok) {
    EXPECT_EQ(kv.error().Text(), "Can't separate key from value");
    // A failed result holds no key or value, so the comparisons below must not be reached.
    return;
  }
  EXPECT_EQ(kv->key, c.key);
  EXPECT_EQ(kv->value, c.value);
}

// Whichever of = and : comes first splits the line: FOO:bar=baz gives FOO and bar=baz, and
// TIME=12:30 gives TIME and 12:30. The export prefix goes only in lower case and with a blank
// after it. An unquoted # starts a comment even without a blank before it, so bar#baz gives bar.
// Bytes that are not valid UTF-8 pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Examples, SingleLine,
    ::testing::Values(
        LineCase{"FOO=bar", true, "FOO", "bar"}, LineCase{"FOO = bar baz ", true, "FOO", "bar baz"},
        LineCase{"export FOO=bar", true, "FOO", "bar"},
        LineCase{"exportFOO=bar", true, "exportFOO", "bar"},
        LineCase{"EXPORT FOO=bar", true, "EXPORT FOO", "bar"},
        LineCase{"FOO: bar", true, "FOO", "bar"}, LineCase{"FOO:bar=baz", true, "FOO", "bar=baz"},
        LineCase{"TIME=12:30", true, "TIME", "12:30"}, LineCase{"FOO=a=b", true, "FOO", "a=b"},
        LineCase{"FOO=bar # comment", true, "FOO", "bar"},
        LineCase{"FOO=bar#baz", true, "FOO", "bar"}, LineCase{"FOO='a#b'#c", true, "FOO", "a#b"},
        LineCase{R"(FOO='line1\nline2')", true, "FOO", R"(line1\nline2)"},
        LineCase{R"(FOO=line1\nline2)", true, "FOO", R"(line1\nline2)"},
        LineCase{"FOO=", true, "FOO", ""}, LineCase{"=value", true, "", "value"},
        LineCase{"FOO", false, "", ""},
        // Beyond the examples: key rules and blanks.
        LineCase{"\t export \t FOO \t= x", true, "FOO", "x"}, LineCase{"export =x", true, "", "x"},
        LineCase{"my key=x", true, "my key", "x"}, LineCase{"FOO=\u00a0x\u3000", true, "FOO", "x"},
        LineCase{"A\xff=\xfe\"", true, "A\xff", "\xfe\""}));

// There is no key field because each line here assigns to FOO, which the test checks itself.
struct DoubleQuoteCase {
  std::string name;
  std::string line;
  std::string value;
};

void PrintTo(const DoubleQuoteCase& c, std::ostream* os) { *os << c.name; }

class DoubleQuotes : public ::testing::TestWithParam<DoubleQuoteCase> {};

TEST_P(DoubleQuotes, GiveTheValue) {
  const DoubleQuoteCase& c = GetParam();
  auto kv = envfile::detail::parseLine(c.line, {});
  ASSERT_TRUE(kv.has_value()) << kv.error().Text();
  EXPECT_EQ(kv->key, "FOO");
  EXPECT_EQ(kv->value, c.value);
}

// The marks go only when they enclose what is left after the comment is cut. In x#"y#z" the value
// starts with x, so marks and hashes all stay, and a single mark is not a pair. The lines are raw
// strings, so the parser sees each backslash as written. An escaped dollar comes out as a plain
// dollar, without its backslash.
INSTANTIATE_TEST_SUITE_P(
    Examples, DoubleQuotes,
    ::testing::Values(DoubleQuoteCase{"HashInsideQuotes", R"(FOO="bar # not a comment" # comment)",
                                      "bar # not a comment"},
                      DoubleQuoteCase{"ApostropheKeepsComment", R"(FOO="it's"#c)", R"("it's"#c)"},
                      DoubleQuoteCase{"QuotedAfterHash", R"(FOO=x#"y#z")", R"(x#"y#z")"},
                      DoubleQuoteCase{"NeverClosed", R"(FOO="abc # rest)", R"("abc # rest)"},
                      DoubleQuoteCase{"InnerBlanksStay", R"(FOO= "  x  " )", "  x  "},
                      DoubleQuoteCase{"NewlineEscape", R"(FOO="line1\nline2")", "line1\nline2"},
                      DoubleQuoteCase{"ReturnEscape", R"(FOO="a\rb")", "a\rb"},
                      DoubleQuoteCase{"EscapedQuote", R"(FOO="a\"b")", R"(a"b)"},
                      DoubleQuoteCase{"Empty", R"(FOO="")", ""},
                      DoubleQuoteCase{"OneMark", R"(FOO=")", R"(")"},
                      DoubleQuoteCase{"TwoBackslashesGiveOne", R"(FOO="a\\b")", R"(a\b)"},
                      // "\\n" is a backslash pair first, so it is not a line feed.
                      DoubleQuoteCase{"EscapedBackslashBeforeN", R"(FOO="a\\nb")", R"(a\nb)"},
                      DoubleQuoteCase{"BackslashBeforeDollarStays", R"(FOO="\$")", R"($)"},
                      DoubleQuoteCase{"SingleQuotedIsLiteral", R"(FOO='a\"b $X')", R"(a\"b $X)"}));

TEST(ExpansionFile, EachLineSeesOnlyEarlierLines) {
  // HOME is in the environment of every test run; the file never sees it.
  ASSERT_EQ(::setenv("HOME", "/home/someone", 0), 0);
  // The order matters, as the entries become one file. A name stops at a lower case letter, so $Ax
  // is the value of A and then x, and $a is plain text. An unknown name gives nothing. A stray
  // bracket next to a name can vanish: $A} gives 1 and $(A) gives 1). For L, B is 1 and C is 1x,
  // hence 11x.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"A=1", "1"},        {"B=$A", "1"},      {"C=${A}x", "1x"},
      {"E='$A'", "$A"},    {"F=$Ax", "1x"},    {"G=$a", "$a"},
      {"H=$A}", "1"},      {R"(I=\$A)", "$A"}, {"J=$MISSING.", "."},
      {"K=$$A", "$1"},     {"L=$B$C", "11x"},  {"M=$LATER", ""},
      {"LATER=5", "5"},    {"N=$HOME", ""},    {R"(D="$A and \$A")", "1 and $A"},
      {"O=$", "$"},        {"P=${", "${"},     {"Q=a$}b", "a$}b"},
      {"R=$(A)", "1)"},    {"S=$(", "$("},     {"T=$(a)", "$(a)"},
      {"U=\\${A}", "${A}"}};
  std::string text;
  for (const auto& [line, value] : lines) text += line + "\n";
  auto vars = Parse(text);
  ASSERT_TRUE(vars.has_value()) << vars.error().Text();
  for (const auto& [line, value] : lines) {
    const std::string key = line.substr(0, line.find('='));
    // Asserted first because at() throws for an absent key, which would hide the line that failed.
    ASSERT_TRUE(vars->contains(key)) << line;
    EXPECT_EQ(vars->at(key), value) << line;
  }
}

TEST(ExpansionFile, LaterDefinitionReplacesEarlierButNotWhatUsedIt) {
  // References are replaced as each line is read: B takes 1 while A is 1, then A becomes 2 and C
  // takes 2. B is not worked out again.
  auto vars = Parse("A=1\nB=$A\nA=2\nC=$A\n");
  ASSERT_TRUE(vars.has_value());
  EXPECT_EQ(*vars, (EnvMap{{"A", "2"}, {"B", "1"}, {"C", "2"}}));
}

TEST(IgnoredLines, BlankAndCommentLinesDefineNothing) {
  for (const std::string line :
       {"", "   ", "\t", "#", "   # note", "# A=1", "#A=1", "\u2003\u00a0# x", "\v\f"}) {
    EXPECT_TRUE(envfile::detail::isIgnoredLine(line)) << '[' << line << ']';
  }
  // A # makes a comment line only as the first character after white space, so text before it
  // counts. The lone byte and the zero-width space are not white space, so those two lines are not
  // ignored either.
  for (const std::string line : {"A=1", " x # y", "\xc2", "\u200b#"}) {
    EXPECT_FALSE(envfile::detail::isIgnoredLine(line)) << '[' << line << ']';
  }
  auto vars = Parse("  \n#\n  # A=1\n#B=2\nC=3\n");
  ASSERT_TRUE(vars.has_value());
  EXPECT_EQ(*vars, (EnvMap{{"C", "3"}}));
}

TEST(TrimSpace, CoversUnicodeSpaces) {
  const std::string all =
      " \t\n\v\f\r\u0085\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008"
      "\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
  // Many of these spaces take two or three bytes in UTF-8, so trimming must remove whole
  // characters at both ends. The blank between a and b has to stay.
  EXPECT_EQ(envfile::detail::trimSpace(all + "a b" + all), "a b");
  // Neither a zero-width space nor a lone lead byte is white space.
  EXPECT_EQ(envfile::detail::trimSpace("\u200bx\xc2"), "\u200bx\xc2");
}

TEST(Lines, CarriageReturnLineFeedReadsLikeLineFeed) {
  const std::string lf = "A=1\nB='x y'\nC=\"q\"\n\nD=$A\nE=last";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto a = Parse(lf);
  // The last line has no line feed, so this adds a bare carriage return at the end of the text,
  // which must be dropped as well.
  auto b = Parse(crlf + "\r");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->at("E"), "last");
  // Only one carriage return goes with the line end.
  EXPECT_EQ(envfile::detail::splitLines("a\r\r\nb").value(),
            (std::vector<std::string_view>{"a\r", "b"}));
  // Empty text has no lines, while a single line feed ends one empty line.
  EXPECT_TRUE(envfile::detail::splitLines("").value().empty());
  EXPECT_EQ(envfile::detail::splitLines("\n").value().size(), 1u);
}

TEST(Lines, LengthLimitCountsTheLineEnd) {
  // The count includes the two bytes of "A=", so it must be at least 2.
  const auto line = [](std::size_t bytes) { return "A=" + std::string(bytes - 2, 'x'); };
  struct Case {
    std::string text;
    bool ok;
  };
  // A line with its end may take 65536 bytes: 65535 and a line feed fit, as do 65534 with carriage
  // return and line feed, but 65535 with both make 65537 and fail. A last line without a line feed
  // may have 65535 bytes, not 65536. One long line fails the text even between good ones.
  const std::vector<Case> cases = {
      {line(70000) + "\n", false},   {line(65535) + "\n", true},
      {line(65536) + "\n", false},   {line(65535), true},  // last line without line feed
      {line(65536), false},          {line(65534) + "\r\n", true},
      {line(65535) + "\r\n", false}, {"B=1\n" + line(70000) + "\nC=2\n", false},
  };
  for (const Case& c : cases) {
    auto vars = Parse(c.text);
    EXPECT_EQ(vars.has_value(), c.ok) << c.text.size() << " bytes";
  }
}

TEST(Lines, LongLineFailsBeforeAnyLineIsRead) {
  EnvMap partial;
  // A=1 is good and BAD is not, yet neither is reached: the length of all lines is checked first.
  // The table therefore stays empty, and the error must not be the one that BAD would give.
  auto result = envfile::detail::parseInto("A=1\nBAD\n" + std::string(70000, 'x'), partial);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().Text(), "Can't separate key from value");
  EXPECT_TRUE(partial.empty());
}

TEST(Lines, BadLineKeepsTheLinesBeforeItInThePartialTable) {
  EnvMap partial;
  // Reading stops at FOO, so C never gets in, but A and B stay in the caller's table. A caller
  // that wants all or nothing must drop the table on failure; Parse returns only the error.
  auto result = envfile::detail::parseInto("A=1\nB=2\nFOO\nC=3\n", partial);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Text(), "Can't separate key from value");
  EXPECT_EQ(partial, (EnvMap{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE(Parse("A=1\nB=2\nFOO\nC=3\n").has_value());
}

TEST(Lines, EmptyLineIsAnErrorForParseLine) {
  // Parse skips blank lines, so this error needs a direct call.
  auto kv = envfile::detail::parseLine("", {});
  ASSERT_FALSE(kv.has_value());
  EXPECT_EQ(kv.error().Text(), "zero length string");
}

}  // namespace
