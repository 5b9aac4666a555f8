/*
 * Turns a stored asset into the JSON object of a query answer. StoredAssetJson walks the requested
 * names, answers two of them from its own arguments and passes the rest to WriteField, which
 * chooses the output form by schema type and calls Id18 or SalesforceDateTime where the type needs
 * it. Date-times reach UTC through a count of days: DaysFromCivil, minus the offset, then
 * CivilFromDays. One JSON parser serves all fields of a record, so a parsed value must be written
 * before the next field is parsed.
 */
#include "sf_records.hpp"

#include <simdjson.h>

#include <cctype>
#include <cstdint>
#include <cstdio>

#include "json_writer.hpp"

namespace sandbox {
namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Taking off 399 first makes the division round down for negative years, so `yoe` stays within 0
  // to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 moves day zero to 1970-01-01. That date gives era 4
  // and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: day 0 gives yoe 369, doy 306 and mp 10, which is January 1 of
// 1970.
void CivilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Reads exactly `n` digits. On failure `out` may hold a partial number, so callers use it only
// after true.
bool Digits(std::string_view text, size_t at, size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// The stored JSON value's text, when it is a string.
std::optional<std::string> TextOf(simdjson::dom::element value) {
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return std::nullopt;
  // Copied because the view points into the parser, whose buffers the next parse reuses.
  return std::string(text);
}

void WriteField(JsonWriter& w, const FieldSpec* spec, const std::string* stored,
                simdjson::dom::parser& parser) {
  using Type = FieldSpec::Type;
  // A field that the schema does not know is written as text.
  const Type type = spec != nullptr ? spec->type : Type::kText;
  simdjson::dom::element value;
  // No stored value, unparsable JSON and a stored null all count as absent.
  const bool present = stored != nullptr && parser.parse(*stored).get(value) == simdjson::SUCCESS &&
                       !value.is_null();
  if (!present) {
    if (type == Type::kCheckbox) {
      w.Bool(false);
    } else {
      w.Null();
    }
    return;
  }
  switch (type) {
    case Type::kNumber: {
      double number = 0;
      // Stored integers are read as doubles too.
      if (value.get(number) == simdjson::SUCCESS) {
        w.Raw(JavaDouble(number));
      } else {
        w.Null();
      }
      return;
    }
    case Type::kCheckbox: {
      bool flag = false;
      w.Bool(value.get(flag) == simdjson::SUCCESS && flag);
      return;
    }
    case Type::kDateTime: {
      auto text = TextOf(value);
      const std::string utc = text ? SalesforceDateTime(*text) : std::string();
      if (utc.empty()) {
        w.Null();
      } else {
        w.String(utc);
      }
      return;
    }
    case Type::kLookup: {
      auto text = TextOf(value);
      if (!text || text->empty()) {
        w.Null();
      } else {
        w.String(Id18(*text));
      }
      return;
    }
    // Dates come through here with text, unchanged; a value that is not a string becomes null.
    default: {
      auto text = TextOf(value);
      if (!text || text->empty()) {
        w.Null();
      } else {
        w.String(*text);
      }
    }
  }
}

}  // namespace

std::string Id18(std::string_view id) {
  if (id.size() != 15) return std::string(id);
  static constexpr std::string_view kChecksum = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
  std::string out(id);
  // Bit i of a block is set when its character i is an upper-case letter. "00e7Q000001Xyz1" has
  // blocks worth 16, 0 and 2, which add "QAC".
  for (int chunk = 0; chunk < 3; ++chunk) {
    int bits = 0;
    for (int i = 0; i < 5; ++i) {
      const char c = id[static_cast<size_t>(chunk * 5 + i)];
      if (c >= 'A' && c <= 'Z') bits |= 1 << i;
    }
    out.push_back(kChecksum[static_cast<size_t>(bits)]);
  }
  return out;
}

std::string SalesforceDateTime(std::string_view t) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The size test comes before the first direct index, so short text is refused without being read
  // past its end.
  if (!Digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !Digits(t, 5, 2, month) ||
      t[7] != '-' || !Digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !Digits(t, 11, 2, hour) || t[13] != ':' || !Digits(t, 14, 2, minute) || t[16] != ':' ||
      !Digits(t, 17, 2, second)) {
    return {};
  }
  size_t at = 19;
  int millis = 0;
  if (at < t.size() && t[at] == '.') {
    int scale = 100;
    // Digits after the third add nothing because the scale has reached 0: ".1239" gives 123, cut
    // and not rounded.
    for (++at; at < t.size() && std::isdigit(static_cast<unsigned char>(t[at])); ++at) {
      millis += (t[at] - '0') * scale;
      scale /= 10;
    }
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' ||
        !Digits(t, at + 4, 2, om)) {
      return {};
    }
    // Local time ahead of UTC has a positive offset, which is subtracted below:
    // 2024-03-01T00:30:00+02:00 becomes 2024-02-29T22:30:00.000+0000.
    offset = (t[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return {};
  }
  if (at != t.size()) return {};
  const std::int64_t seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 second becomes day -1 with
  // 86399 seconds left.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, y, m, d);
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03d+0000", y, m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
                static_cast<int>(rest % 60), millis);
  return out;
}

// The writer must already be inside an open object.
void WriteAssetAttributes(JsonWriter& w, const std::string& id) {
  w.Key("attributes").BeginObject();
  w.Key("type").String("Asset_RMM__c");
  w.Key("url").String("/services/data/v51.0/sobjects/Asset_RMM__c/" + id);
  w.EndObject();
}

std::string StoredAssetJson(const std::string& external_id, const StoredAsset& asset,
                            const std::vector<std::string>& fields, const Schema& schema) {
  simdjson::dom::parser parser;
  JsonWriter w;
  w.BeginObject();
  WriteAssetAttributes(w, asset.id);
  for (const std::string& name : fields) {
    // The key is out before the value is known, so each path below must write exactly one value.
    w.Key(name);
    if (name == "ExternalID__c") {
      w.String(external_id);
      continue;
    }
    if (name == "Id") {
      w.String(asset.id);
      continue;
    }
    auto it = asset.fields.find(name);
    WriteField(w, schema.Field("Asset_RMM__c", name),
               it != asset.fields.end() ? &it->second : nullptr, parser);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace sandbox
