#include "platform/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

struct Base64Case {
  std::string in, standard, url;
};

TEST(StringsTest, Base64InBothAlphabets) {
  // The URL form (JSON Web Tokens) has no padding and writes "-" and "_" for "+" and "/".
  for (const Base64Case& c : std::vector<Base64Case>{
           {"", "", ""},
           {"f", "Zg==", "Zg"},
           {"fo", "Zm8=", "Zm8"},
           {"foo", "Zm9v", "Zm9v"},
           {"foob", "Zm9vYg==", "Zm9vYg"},
           {"\xfb\xff\xbf", "+/+/", "-_-_"},
           {R"({"alg":"RS256"})", "eyJhbGciOiJSUzI1NiJ9", "eyJhbGciOiJSUzI1NiJ9"},
           {std::string("\0\x01", 2), "AAE=", "AAE"}}) {
    EXPECT_EQ(Base64(c.in), c.standard) << c.in;
    EXPECT_EQ(Base64URL(c.in), c.url) << c.in;
  }
}

TEST(StringsTest, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(EqualFold("Retry-After", "retry-after"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_FALSE(EqualFold("Retry-After", "Retry-Afte"));
  EXPECT_FALSE(EqualFold("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII letters
  EXPECT_EQ(ToLower("HTTPS://Host\xc3\x89"), "https://host\xc3\x89");
}

TEST(StringsTest, TrimBlanksKeepsInnerBlanks) {
  EXPECT_EQ(TrimBlanks(" \t 12 s\r\n"), "12 s");
  EXPECT_EQ(TrimBlanks(" \r\n\t"), "");
  EXPECT_EQ(TrimBlanks("\v1\v"), "\v1\v");  // only blanks, tabs and line ends
}

TEST(StringsTest, UnicodeSpaceAtBothEnds) {
  struct Case {
    std::string in, trimmed;
    size_t leading, trailing;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", 0, 0},
           {" \t\n\v\f\rx", "x", 1, 0},
           {"\u00A0x\u3000", "x", 2, 3},
           {"\u2000\u200Ax y\u2028\u2029", "x y", 3, 3},
           {"\u0085\u1680\u202F\u205Fx", "x", 2, 0},
           {"\u200Bx", "\u200Bx", 0, 0},  // a zero-width space is no white space
           {"x\xC2", "x\xC2", 0, 0},      // a cut sequence is not a space
       }) {
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.trimmed) << c.in;
    EXPECT_EQ(LeadingUnicodeSpace(c.in), c.leading) << c.in;
    EXPECT_EQ(TrailingUnicodeSpace(c.in), c.trailing) << c.in;
  }
}

}  // namespace
}  // namespace platform
