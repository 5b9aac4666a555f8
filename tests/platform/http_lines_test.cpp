#include "platform/http/http_lines.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using platform::http::HeaderLine;
using platform::http::ParseHeaderLine;
using platform::http::ParseStatusLine;

TEST(ParseStatusLine, ReadsTheCodeAfterTheFirstBlank) {
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 200 OK\r\n"), 200);
  EXPECT_EQ(ParseStatusLine("HTTP/2 204 \r\n"), 204);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 100 Continue\r\n"), 100);
  EXPECT_EQ(ParseStatusLine("HTTP/1.0 302\r\n"), 302);
}

TEST(ParseStatusLine, OtherLinesAreNotStatusLines) {
  EXPECT_EQ(ParseStatusLine("Content-Type: text/plain\r\n"), std::nullopt);
  EXPECT_EQ(ParseStatusLine("http/1.1 200 OK\r\n"), std::nullopt);
  EXPECT_EQ(ParseStatusLine("HTTP"), std::nullopt);
  EXPECT_EQ(ParseStatusLine(""), std::nullopt);
  EXPECT_EQ(ParseStatusLine("\r\n"), std::nullopt);
}

TEST(ParseStatusLine, ReadsLikeStrtol) {
  EXPECT_EQ(ParseStatusLine("HTTP/1.1\r\n"), 0);            // no blank
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 OK\r\n"), 0);         // no digits
  EXPECT_EQ(ParseStatusLine("HTTP/1.1   404 x\r\n"), 404);  // white space skipped
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 \t+201\r\n"), 201);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 -5\r\n"), -5);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 99999999999999999999999\r\n"), LONG_MAX);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 -99999999999999999999999\r\n"), LONG_MIN);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 9223372036854775807\r\n"), LONG_MAX);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 -9223372036854775808\r\n"), LONG_MIN);
  EXPECT_EQ(ParseStatusLine("HTTP/1.1 9223372036854775806\r\n"), LONG_MAX - 1);
}

TEST(ParseStatusLine, StopsAtTheEndOfTheLine) {
  // The digits that follow in memory are not part of the line.
  const std::string buffer = "HTTP/1.1 2001234";
  EXPECT_EQ(ParseStatusLine(std::string_view(buffer).substr(0, 12)), 200);
}

TEST(ParseHeaderLine, FieldWithoutTheBlanksAroundNameAndValue) {
  const HeaderLine h = ParseHeaderLine(" \tX-Name \t:  some value \r\n", false);
  EXPECT_EQ(h.kind, HeaderLine::Kind::Field);
  EXPECT_EQ(h.name, "X-Name");
  EXPECT_EQ(h.value, "some value");
}

TEST(ParseHeaderLine, ValueKeepsItsColons) {
  const HeaderLine h = ParseHeaderLine("Location: https://host:8443/a?b=c:d\r\n", false);
  EXPECT_EQ(h.kind, HeaderLine::Kind::Field);
  EXPECT_EQ(h.name, "Location");
  EXPECT_EQ(h.value, "https://host:8443/a?b=c:d");
}

TEST(ParseHeaderLine, EmptyNameOrValue) {
  const HeaderLine h = ParseHeaderLine(":\r\n", false);
  EXPECT_EQ(h.kind, HeaderLine::Kind::Field);
  EXPECT_EQ(h.name, "");
  EXPECT_EQ(h.value, "");
}

TEST(ParseHeaderLine, BlankLineEndsTheBlock) {
  EXPECT_EQ(ParseHeaderLine("\r\n", true).kind, HeaderLine::Kind::End);
  EXPECT_EQ(ParseHeaderLine(" \t\r\n", false).kind, HeaderLine::Kind::End);
  EXPECT_EQ(ParseHeaderLine("", false).kind, HeaderLine::Kind::End);
}

TEST(ParseHeaderLine, FoldedLineContinuesTheField) {
  const HeaderLine h = ParseHeaderLine("\t second: part \r\n", true);
  EXPECT_EQ(h.kind, HeaderLine::Kind::Continuation);
  EXPECT_EQ(h.value, "second: part");
  EXPECT_EQ(ParseHeaderLine("  more\r\n", true).kind, HeaderLine::Kind::Continuation);
}

TEST(ParseHeaderLine, FoldedLineWithoutAFieldBeforeIsReadAlone) {
  const HeaderLine h = ParseHeaderLine("  Name: v\r\n", false);
  EXPECT_EQ(h.kind, HeaderLine::Kind::Field);
  EXPECT_EQ(h.name, "Name");
  EXPECT_EQ(h.value, "v");
  EXPECT_EQ(ParseHeaderLine("  no colon\r\n", false).kind, HeaderLine::Kind::Ignored);
}

TEST(ParseHeaderLine, LineWithoutColonIsIgnored) {
  EXPECT_EQ(ParseHeaderLine("garbage\r\n", true).kind, HeaderLine::Kind::Ignored);
}

}  // namespace
