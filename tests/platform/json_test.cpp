/*
 * Checks the JSON writer and reader by comparing exact texts and field values. Inner and Sample
 * name their members in JsonFields, and that one table serves both Encode, which turns a struct
 * into text, and Decode, which fills a struct from text. The decoding tests separate three
 * outcomes: a value of the wrong kind is reported but reading goes on, a malformed date-time stops
 * the reading and keeps what came before it, and a malformed document leaves the target as it was.
 * The tests share no state, so their order does not matter.
 */
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace platform::json {
namespace {

// An element read from null or {} keeps these defaults: an empty Name and a Small of 0.
struct Inner {
  std::string Name;
  std::int16_t Small = 0;
  static constexpr auto JsonFields() {
    return std::make_tuple(F("name", &Inner::Name), F("small", &Inner::Small));
  }
};

struct Sample {
  std::string Text;
  bool Flag = false;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  double Real = 0;
  DateTime When;
  Bytes Raw;
  // Unset is written as null and an empty Bytes as "", so the optional keeps the two apart; Raw,
  // without one, can only give "".
  std::optional<Bytes> Blob;
  std::optional<std::vector<Inner>> List;
  std::optional<std::map<std::string, Inner>> Table;
  std::vector<std::string> Names;
  Inner Nested;
  Value Any;
  // The order of this tuple is the order of the members in the encoded text. The expected texts in
  // WritesEveryFieldInOrder spell it out, so adding or moving a field means changing them too.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        F("text", &Sample::Text), F("flag", &Sample::Flag), F("i16", &Sample::I16),
        F("i32", &Sample::I32), F("i64", &Sample::I64), F("real", &Sample::Real),
        F("when", &Sample::When), F("raw", &Sample::Raw), F("blob", &Sample::Blob),
        F("list", &Sample::List), F("Table", &Sample::Table), F("names", &Sample::Names),
        F("nested", &Sample::Nested), F("any", &Sample::Any));
  }
};

// AppendQuoted adds to the end of its target, so starting from an empty string leaves just the
// quoted form to compare.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonWriterTest, EscapesTexts) {
  // The control-character case gives its length, 4, because a view made from the bare literal
  // would end at the leading NUL. DEL (0x7f) stays raw, while &, < and > are escaped although JSON
  // does not require it. F4 90 80 80 would lie above U+10FFFF, so its four bytes give four
  // replacements.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"a&b<c>d", R"("a\u0026b\u003cc\u003ed")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // One replacement per invalid byte: a lone continuation, a cut sequence, an encoded
      // surrogate, an overlong form.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE2\x82z", R"("\ufffd\ufffdz")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"end\xC3", R"("end\ufffd")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quoted(in), want) << in;
}

TEST(JsonWriterTest, WritesShortestDoubles) {
  // The cases sit on both sides of the switch in notation: 1e20 is written out in digits and 1e21
  // takes an exponent, 0.000001 stays plain and 1e-7 does not. Exponents carry no padding zero,
  // and negative zero keeps its sign.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1.23456789e8, "123456789"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123.456e-10, "1.23456e-8"},
  };
  for (const auto& [d, want] : cases) {
    Writer w;
    ASSERT_TRUE(w.Double(d));
    EXPECT_EQ(w.str(), want);
  }
  // JSON has no form for NaN or the infinities. The writer must refuse them and leave its text
  // empty, so that a failed call adds no half-written number.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    Writer w;
    EXPECT_FALSE(w.Double(bad));
    EXPECT_EQ(w.str(), "");
  }
}

TEST(JsonWriterTest, WritesMapsAndValues) {
  Writer w;
  // The calls pass no commas or colons; the writer puts them in from the sequence of Begin, Key,
  // value and End calls.
  w.BeginObject();
  w.Key("n");
  w.Int(-42);
  w.Key("t");
  ASSERT_TRUE(w.Time(DateTimeUTC(2024, 3, 5, 7, 4, 9)));
  w.Key("g");
  // The object is given with "b" first but comes out with "a" first, and "<" inside it is escaped
  // like any other text.
  ASSERT_TRUE(w.Generic(Value(Object{{"b", Value(Array{1.5, nullptr, true, "x"})}, {"a", "<"}})));
  w.Key("e");
  w.BeginArray();
  w.EndArray();
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"n":-42,"t":"2024-03-05T07:04:09Z","g":{"a":"\u003c","b":[1.5,null,true,"x"]},)"
            R"("e":[]})");

  Writer bad;
  // RFC 3339 has four digits for the year, so 10000 cannot be written.
  EXPECT_FALSE(bad.Time(DateTimeUTC(10000, 1, 1, 0, 0, 0)));
  // A NaN inside an array makes the whole Generic call fail, not just that element.
  EXPECT_FALSE(bad.Generic(Value(Array{Value(std::nan(""))})));
}

TEST(JsonEncodeTest, WritesEveryFieldInOrder) {
  Sample s;
  // A default Sample shows what each empty state looks like: unset optionals and the empty Value
  // give null, the plain vector gives [], and the zero date-time is the first day of year 1.
  auto empty = Encode(s);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            R"({"text":"","flag":false,"i16":0,"i32":0,"i64":0,"real":0,)"
            R"("when":"0001-01-01T00:00:00Z","raw":"","blob":null,"list":null,"Table":null,)"
            R"("names":[],"nested":{"name":"","small":0},"any":null})");

  s.Text = "R&D";
  s.Flag = true;
  s.I16 = -32768;
  s.I32 = 75001;
  // The largest 64-bit integer must come out digit for digit; passing through a double would turn
  // the final 807 into 808.
  s.I64 = 9223372036854775807;
  s.Real = 2.5;
  s.When = *ParseRFC3339("2023-04-05T06:07:08.5+02:00");
  s.Raw = {'h', 'i'};
  // Set but empty: this must give "" and the List below [], where the first half of the test had
  // null for both.
  s.Blob = Bytes{};
  s.List = std::vector<Inner>{};
  // Inserted as b, a, é, but written in byte order: a, b, then é, whose first byte C3 is above the
  // ASCII letters.
  s.Table = std::map<std::string, Inner>{{"b", {"B", 2}}, {"a", {"A", 1}}, {"\xC3\xA9", {}}};
  s.Names = {"x"};
  auto full = Encode(s);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full,
            R"({"text":"R\u0026D","flag":true,"i16":-32768,"i32":75001,)"
            R"("i64":9223372036854775807,"real":2.5,"when":"2023-04-05T06:07:08.5+02:00",)"
            R"("raw":"aGk=","blob":"","list":[],"Table":{"a":{"name":"A","small":1},)"
            R"("b":{"name":"B","small":2},")"
            "\xC3\xA9"
            R"(":{"name":"","small":0}},"names":["x"],"nested":{"name":"","small":0},"any":null})");

  // One field that cannot be written fails the whole Encode.
  s.When = DateTimeUTC(10000, 1, 1, 0, 0, 0);
  EXPECT_FALSE(Encode(s));
}

TEST(JsonEncodeTest, WritesBase64) {
  // For "f", the bits 01100110 split into 011001 (25, Z) and 10 filled up to 100000 (32, g), then
  // two padding signs: Zg==. The last case yields slashes, which shows the standard alphabet and
  // that a slash is not escaped in the JSON text.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},        {"f", R"("Zg==")"},        {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"}, {"foob", R"("Zm9vYg==")"}, {"\xff\xfe\xfd", R"("//79")"},
  };
  for (const auto& [raw, want] : cases) {
    Bytes b(raw.begin(), raw.end());
    EXPECT_EQ(*Encode(b), want);
    Sample s;
    // The expected text already has its quotes, so it can be set into a document as it is and read
    // back to the same bytes.
    ASSERT_TRUE(Decode(std::string(R"({"blob":)") + std::string(want) + "}", s)) << want;
    ASSERT_TRUE(s.Blob);
    EXPECT_EQ(*s.Blob, b);
  }
}

TEST(JsonDecodeTest, ReadsEveryKind) {
  // Besides the plain kinds, the document has a null list element and a null name, which become
  // default values, a key in another case ("NAME"), and an unknown member whose nested value must
  // be skipped whole.
  Sample s;
  auto r = Decode(R"({"text":"t\u00e9\n","flag":true,"i16":-32768,"i32":2147483647,)"
                  R"("i64":-9223372036854775808,"real":1e3,"when":"2023-04-05T06:07:08.5+02:00",)"
                  R"("raw":"aGk=","blob":"","list":[{"name":"a"},null,{"small":3}],)"
                  R"("Table":{"k":{"name":"v"}},"names":["x",null],"nested":{"NAME":"n"},)"
                  R"("any":{"b":[1,"s",false,null],"a":{}},"unknown":[1,2,{"x":3}]})",
                  s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(s.Text, "t\xC3\xA9\n");
  EXPECT_TRUE(s.Flag);
  EXPECT_EQ(s.I16, -32768);
  EXPECT_EQ(s.I32, 2147483647);
  EXPECT_EQ(s.I64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(s.Real, 1000);
  // The offset is kept in seconds, +02:00 being 2 * 3600 = 7200, and the fraction .5 in
  // nanoseconds.
  EXPECT_EQ(s.When.offset, 7200);
  EXPECT_EQ(s.When.nanos, 500000000);
  EXPECT_EQ(s.Raw, (Bytes{'h', 'i'}));
  ASSERT_TRUE(s.Blob);
  EXPECT_TRUE(s.Blob->empty());
  ASSERT_TRUE(s.List);
  ASSERT_EQ(s.List->size(), 3u);
  EXPECT_EQ((*s.List)[0].Name, "a");
  EXPECT_EQ((*s.List)[1].Name, "");
  EXPECT_EQ((*s.List)[2].Small, 3);
  ASSERT_TRUE(s.Table);
  EXPECT_EQ(s.Table->at("k").Name, "v");
  EXPECT_EQ(s.Names, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(s.Nested.Name, "n");
  const Object* any = s.Any.AsObject();
  ASSERT_NE(any, nullptr);
  ASSERT_EQ(any->size(), 2u);
  const Array* b = any->at("b").AsArray();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(*(*b)[0].AsNumber(), 1.0);
  EXPECT_EQ(*(*b)[1].AsString(), "s");
  EXPECT_FALSE(*(*b)[2].AsBool());
  EXPECT_TRUE((*b)[3].IsNull());
}

TEST(JsonDecodeTest, PrefersExactKeysThenIgnoresCase) {
  Inner in;
  ASSERT_TRUE(Decode(R"({"name":"exact","NAME":"folded"})", in));
  EXPECT_EQ(in.Name, "folded");  // members are read in order: the later one wins
  Inner exact;
  ASSERT_TRUE(Decode(R"({"Name":"folded","name":"exact"})", exact));
  EXPECT_EQ(exact.Name, "exact");
  Inner dup;
  ASSERT_TRUE(Decode(R"({"name":"first","name":"second"})", dup));
  EXPECT_EQ(dup.Name, "second");
  Inner none;
  ASSERT_TRUE(Decode(R"({"nam":"x","name_":"y","n\u0061me":"escaped"})", none));
  EXPECT_EQ(none.Name, "escaped");
}

TEST(JsonDecodeTest, WrongKindsLeaveZeroAndGoOn) {
  // The faulty member comes before the last "text", so reading "after" proves that decoding went
  // on. Integers are judged by how they are written: 1.0 and 1e2 are refused for i16 though their
  // values are whole. Base64 must have its full padding, so "Zg" and "Zg=" both fail.
  const std::string_view cases[] = {
      R"({"i16":32768,"text":"after"})",
      R"({"i16":-32769,"text":"after"})",
      R"({"i32":2147483648,"text":"after"})",
      R"({"i64":9223372036854775808,"text":"after"})",
      R"({"i16":1.0,"text":"after"})",
      R"({"i16":1e2,"text":"after"})",
      R"({"i16":"12","text":"after"})",
      R"({"flag":1,"text":"after"})",
      R"({"text":5,"names":["x"],"text":"after"})",
      R"({"list":{},"text":"after"})",
      R"({"list":"x","text":"after"})",
      R"({"Table":[],"text":"after"})",
      R"({"nested":[],"text":"after"})",
      R"({"names":[1],"text":"after"})",
      R"({"blob":"not base64!","text":"after"})",
      R"({"blob":"Zg=","text":"after"})",
      R"({"blob":5,"text":"after"})",
      R"({"raw":"Zg","text":"after"})",
  };
  for (std::string_view input : cases) {
    Sample s;
    auto r = Decode(input, s);
    EXPECT_FALSE(r) << input;
    EXPECT_EQ(s.Text, "after") << input;
    EXPECT_EQ(s.I16, 0) << input;
    EXPECT_FALSE(s.Flag) << input;
    // A wrong kind leaves the optional unset, rather than set to an empty list.
    EXPECT_FALSE(s.List) << input;
    EXPECT_FALSE(s.Table) << input;
    EXPECT_FALSE(s.Blob) << input;
    EXPECT_TRUE(s.Raw.empty()) << input;
  }
  Sample s;
  auto r = Decode(R"({"i16":70000})", s);
  ASSERT_FALSE(r);
  // The message quotes the number as written, the JSON key and the width of the target; 70000 is
  // above the int16 limit of 32767.
  EXPECT_EQ(r.error().Text(),
            R"(json: cannot unmarshal number 70000 into field "i16" of type int16)");
}

TEST(JsonDecodeTest, MalformedDateTimeStopsAtOnce) {
  // Here "flag" follows the bad date, so it must stay false, while "text" before it stays filled.
  // A number, an object and a day that does not exist (30 February) stop the reading just like a
  // text that is no date.
  const std::string_view cases[] = {
      R"({"text":"before","when":"yesterday","flag":true})",
      R"({"text":"before","when":5,"flag":true})",
      R"({"text":"before","when":{},"flag":true})",
      R"({"text":"before","when":"2023-02-30T00:00:00Z","flag":true})",
  };
  for (std::string_view input : cases) {
    Sample s;
    EXPECT_FALSE(Decode(input, s)) << input;
    EXPECT_EQ(s.Text, "before") << input;
    EXPECT_FALSE(s.Flag) << input;
  }
  // The error of a stop wins over one remembered before it.
  Sample s;
  auto r = Decode(R"({"i16":"x","when":"yesterday"})", s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("yesterday"), std::string::npos);
  // Null is the zero date-time.
  Sample n;
  n.When = DateTimeUTC(2000, 1, 1, 0, 0, 0);
  ASSERT_TRUE(Decode(R"({"when":null})", n));
  EXPECT_EQ(n.When, DateTimeUTC(2000, 1, 1, 0, 0, 0));
}

TEST(JsonDecodeTest, RejectsMalformedDocumentsWhole) {
  const std::string_view cases[] = {
      "",
      " ",
      "{",
      R"({"text":"x",})",
      R"({"text":"x"} x)",
      "[1,]",
      "nul",
      R"({"text":"x)",
      R"({'text':1})",
      "{\"text\":\"a\x01\"}",
      R"({"text":"\x"})",
  };
  for (std::string_view input : cases) {
    std::vector<Inner> list;
    Inner one;
    // Starts with a value so that a failed decode that cleared or replaced it would show.
    Value v = "unchanged";
    EXPECT_FALSE(Decode(input, list)) << input;
    EXPECT_FALSE(Decode(input, one)) << input;
    EXPECT_FALSE(Decode(input, v)) << input;
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(one.Name, "");
    EXPECT_EQ(*v.AsString(), "unchanged");
  }
}

TEST(JsonDecodeTest, TopLevelKinds) {
  std::vector<Inner> list;
  EXPECT_FALSE(Decode(R"({"name":"x"})", list));
  EXPECT_FALSE(Decode(R"("text")", list));
  EXPECT_TRUE(list.empty());
  Inner one;
  EXPECT_FALSE(Decode(R"([{"name":"x"}])", one));
  EXPECT_EQ(one.Name, "");

  // Null is accepted at the top level for a list and for a struct alike.
  EXPECT_TRUE(Decode("null", list));
  EXPECT_TRUE(Decode(" null ", one));
  // Null leaves the optional unset, while [] sets it to an empty list.
  std::optional<std::vector<Inner>> maybe;
  EXPECT_TRUE(Decode("null", maybe));
  EXPECT_FALSE(maybe);
  EXPECT_TRUE(Decode("[]", maybe));
  ASSERT_TRUE(maybe);
  EXPECT_TRUE(maybe->empty());
  EXPECT_TRUE(Decode("{}", one));

  // The bad "small" in the third element is reported, yet the fourth is still read and the list
  // has its full length.
  ASSERT_TRUE(
      Decode(R"([{"name":"a"},null,{"small":"bad"},{"name":"d"}])", list).error().Text().size());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].Name, "a");
  EXPECT_EQ(list[1].Name, "");
  EXPECT_EQ(list[3].Name, "d");
}

TEST(JsonDecodeTest, ListsAreReadElementByElement) {
  // Brackets, commas and escaped quotes inside texts do not cut an element.
  std::vector<Inner> list;
  // The second name is two backslashes in the JSON text, which mean one. The quote after them
  // closes the string; a scan that took it as escaped would run on into the next element.
  ASSERT_TRUE(Decode(" [ {\"name\":\"a,]}\\\"[{\"} , {\"name\":\"\\\\\"},\n{}\t] \n", list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "a,]}\"[{");
  EXPECT_EQ(list[1].Name, "\\");
  // The three elements from the call above must go: a decode replaces the list and does not add to
  // it.
  EXPECT_TRUE(Decode(" [ ] ", list));
  EXPECT_TRUE(list.empty());

  const std::string_view malformed[] = {
      "[",
      "[1",
      "[1,]",
      "[,1]",
      "[,]",
      "[1 2]",
      "[{]}]",
      "[{}]x",
      "[{}],",
      "[\"a]",
      "[{\"name\":\"a\"}}",
      "[[]",
      "[]]",
  };
  for (std::string_view input : malformed) {
    // The element put in beforehand must survive, even where the fault comes after a complete
    // list, as in "[{}]x".
    std::vector<Inner> l = {{"kept", 1}};
    EXPECT_FALSE(Decode(input, l)) << input;
    ASSERT_EQ(l.size(), 1u) << input;
    EXPECT_EQ(l[0].Name, "kept") << input;
  }
}

TEST(JsonDecodeTest, StoppedListStillNeedsAWellFormedAnswer) {
  struct Dated {
    std::string Name;
    DateTime When;
    static constexpr auto JsonFields() {
      return std::make_tuple(F("name", &Dated::Name), F("when", &Dated::When));
    }
  };
  std::vector<Dated> list;
  EXPECT_FALSE(Decode(R"([{"name":"a"},{"name":"b","when":"bad"},{"name":"c"}])", list));
  // The element with the bad date stays in the list with the name read before the stop; the third
  // is not added.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name, "b");
  // A malformed element after the stop: the answer as a whole is rejected, nothing is filled.
  std::vector<Dated> none;
  EXPECT_FALSE(Decode(R"([{"name":"a"},{"name":"b","when":"bad"},{"name":"c",}])", none));
  EXPECT_TRUE(none.empty());
}

TEST(JsonDecodeTest, ReadsInvalidUtf8AsReplacement) {
  Inner in;
  ASSERT_TRUE(Decode("{\"name\":\"a\xFF\xE2\x82z\"}", in));
  // FF, E2 and 82 are replaced one by one, giving EF BF BD (U+FFFD) three times before the z.
  EXPECT_EQ(in.Name, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  // Outside a string an invalid byte is still an error.
  EXPECT_FALSE(Decode("{\"name\":\"a\"\xFF}", in));
  std::string padded = "{\"name\":\"b\x80\"}";
  ReserveForDecode(padded);
  ASSERT_TRUE(Decode(padded, in));
  EXPECT_EQ(in.Name, "b\xEF\xBF\xBD");
}

TEST(JsonDecodeTest, ReadsPaddedStringsInPlace) {
  std::string body = R"([{"name":"x","small":7}])";
  // Works on the string itself, so it has to come before the Decode of that string.
  ReserveForDecode(body);
  std::vector<Inner> list;
  ASSERT_TRUE(Decode(body, list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Small, 7);
  std::string unpadded = R"({"name":"y"})";
  // Asks for the spare capacity to be dropped: a string that was not prepared must be read just as
  // well.
  unpadded.shrink_to_fit();
  Inner one;
  ASSERT_TRUE(Decode(unpadded, one));
  EXPECT_EQ(one.Name, "y");
}

TEST(JsonDecodeTest, RoundTrips) {
  Sample s;
  s.Text = "<\xE2\x80\xA8>";
  s.I64 = -5;
  s.When = *ParseRFC3339("1999-12-31T23:59:59.123-08:00");
  s.Blob = Bytes{0, 1, 2, 255};
  s.List = std::vector<Inner>{{"a", 1}};
  s.Table = std::map<std::string, Inner>{};
  s.Names = {"p", "q"};
  s.Any = Value(Array{2.25, "z"});
  auto text = Encode(s);
  ASSERT_TRUE(text);
  Sample back;
  ASSERT_TRUE(Decode(*text, back));
  // Sample has no equality operator, so the second encoding is compared with the first. That
  // covers the set but empty Table, the fraction and offset of the date, and the escaped U+2028.
  auto again = Encode(back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

}  // namespace
}  // namespace platform::json
