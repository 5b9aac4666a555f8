/*
 * Checks, without a server, the pure functions that turn Salesforce records into accounts and
 * contacts and turn an asset into the record sent back. JSON text goes through the platform
 * decoder into an SObject, from which accountOf and contactOf build plain structs that are
 * compared whole. The other direction fills an Asset, calls assetRecord and reads single fields
 * back, mainly to pin where text longer than its field is cut. Query texts, postal codes and Siren
 * numbers are checked on their own, with tables of inputs and results. The tests share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "larkspur/sobject.hpp"
#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "salesforce/listAccounts.hpp"
#include "salesforce/updateAssets.hpp"

namespace salesforce {
namespace {

// A queried record as the client delivers it, from the JSON of one answer record.
larkspur::SObject Record(const std::string& json) {
  // The checks here are EXPECT because gtest's ASSERT cannot be used in a function that returns a
  // value. Text that does not decode to a table marks the test as failed, and the caller still
  // gets an empty record instead of a null dereference.
  platform::json::Value value;
  auto decoded = platform::json::Decode(json, value);
  EXPECT_TRUE(decoded) << json;
  const larkspur::Value fields = larkspur::Value::FromJson(value);
  const auto* table = fields.As<larkspur::Table>();
  EXPECT_NE(table, nullptr) << json;
  return larkspur::SObject(table != nullptr ? *table : larkspur::Table{});
}

TEST(Queries, AccountQueryText) {
  // The two blanks before the last OR belong to the text; the comparison is exact, so tidying them
  // on one side alone fails here.
  EXPECT_EQ(accountQuery,
            "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
            "Relation__c FROM Account WHERE (Type = 'Client' OR Type = 'Institutionnel' OR "
            "Type = 'Particulier'  OR Type = 'Prospect')");
  // The length is pinned as a number of its own, so that one slip made in both texts alike still
  // shows.
  EXPECT_EQ(accountQuery.size(), 204u);
}

TEST(Queries, ContactQueryTextAndIdEscaping) {
  const std::string head =
      "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department FROM "
      "Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != "
      "null AND Email != '' AND Email != ' ' AND Account.Type = 'Client' AND AccountId = '";
  // Counts bytes, so each accented letter of the status counts for two. It is an ASSERT because
  // each case below is built on this text.
  ASSERT_EQ(head.size(), 243u);
  struct Case {
    std::string id;
    std::string literal;  // what follows the fixed text
  };
  for (const Case& c : std::vector<Case>{
           {"0015g00000XyZaBAAV", "0015g00000XyZaBAAV'"},
           {"", "'"},
           {"x' OR Name != '", "x\\' OR Name != \\''"},
           {"a\\", "a\\\\'"},
           {"\\'", "\\\\\\''"},
       }) {
    EXPECT_EQ(contactQuery(c.id), head + c.literal) << c.id;
  }
}

TEST(PostalCode, Rules) {
  struct Case {
    std::string text;
    std::int32_t want;
  };
  // The rules are those of a lenient integer parse: skip leading white space, take at most one
  // sign, then read digits up to the first other character. So "75 001" stops at the blank and
  // gives 75, and "06000" loses its zero. Text without a digit in that place gives 0, and so does
  // a value outside 32 bits, which is not clamped: 2147483647 passes and 2147483648 gives 0.
  // Leading zeros do not count towards overflow.
  for (const Case& c : std::vector<Case>{
           {"75001", 75001},
           {"  75001", 75001},
           {"06000", 6000},
           {"75 001", 75},
           {"75001 Paris", 75001},
           {"-12", -12},
           {"+13", 13},
           {"+", 0},
           {"-", 0},
           {"ABC", 0},
           {"", 0},
           {"A75001", 0},
           {"+-1", 0},
           {"- 1", 0},
           {"2147483647", 2147483647},
           {"2147483648", 0},
           {"-2147483648", std::numeric_limits<std::int32_t>::min()},
           {"-2147483649", 0},
           {"99999999999999999999999", 0},
           {"0000000000000000000075001", 75001},
           {"\t\n\v\f\r 42", 42},
           {"\xC2\x85\xC2\xA0\xE1\x9A\x80"
            "42",
            42},  // U+0085 U+00A0 U+1680
           {"\xE2\x80\x80\xE2\x80\x8A"
            "42",
            42},  // U+2000 U+200A
           {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF"
            "42",
            42},  // U+2028 U+2029 U+202F
           {"\xE2\x81\x9F\xE3\x80\x80"
            "-42",
            -42},  // U+205F U+3000
           {"\xE2\x80\x8B"
            "42",
            0},                              // U+200B is no white space
           {"\xEF\xBC\x94\xEF\xBC\x92", 0},  // full-width digits
           {"42\xC2\xA0", 42},
       }) {
    EXPECT_EQ(parsePostalCode(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Siren, IntegerPartOfNumbersOnly) {
  struct Case {
    larkspur::Value value;
    std::int64_t want;
  };
  // The fraction is dropped towards zero, so -5.7 gives -5. The limits are exact doubles: just
  // below 2^63 they lie 1024 apart, which makes 2^63 - 1024 the largest that fits, while 2^63
  // itself is one more than the greatest 64-bit integer. On the negative side -2^63 fits, and the
  // next double, 2048 lower, does not. Numbers held as text, NaN and infinity give 0.
  for (const Case& c : std::vector<Case>{
           {larkspur::Value(123456789.0), 123456789},
           {larkspur::Value(123456789.9), 123456789},
           {larkspur::Value(-5.7), -5},
           {larkspur::Value(std::int64_t{552100554}), 552100554},
           {larkspur::Value(nullptr), 0},
           {larkspur::Value("123456789"), 0},
           {larkspur::Value(true), 0},
           {larkspur::Value(std::ldexp(1.0, 63)), 0},  // past the 64-bit range
           {larkspur::Value(std::ldexp(1.0, 63) - 1024), 9223372036854774784},
           {larkspur::Value(-std::ldexp(1.0, 63)), std::numeric_limits<std::int64_t>::min()},
           {larkspur::Value(-std::ldexp(1.0, 63) - 2048), 0},
           {larkspur::Value(1e300), 0},
           {larkspur::Value(std::nan("")), 0},
           {larkspur::Value(std::numeric_limits<double>::infinity()), 0},
       }) {
    EXPECT_EQ(sirenOf(c.value), c.want);
  }
}

TEST(AccountOf, FullRecord) {
  const Account a = accountOf(Record(R"({
    "attributes": {"type": "Account", "url": "/services/data/v51.0/sobjects/Account/001A"},
    "Id": "001A", "Name": "Boulangerie Dupont", "ParentId": "001P",
    "BillingAddress": {"street": "3 rue des Lilas", "city": "Nice", "postalCode": "06000",
                       "country": "France"},
    "Siren__c": 552100554.9, "VATNumber__c": "FR40552100554", "Phone": "04 93 00 00 00",
    "Website": "dupont.example", "Relation__c": "Client"})"));
  // The expected values stand in the order of the struct's members, with the parent Id second. The
  // postal code loses its leading zero and the Siren its fraction; the country and Relation__c
  // have no place in the result.
  EXPECT_EQ(a, (Account{"001A", "001P", "Boulangerie Dupont", "3 rue des Lilas", 6000, "Nice",
                        552100554, "FR40552100554", "04 93 00 00 00", "dupont.example"}));
}

TEST(AccountOf, FieldsOfAnotherKindCountAsAbsent) {
  struct Case {
    std::string name;
    std::string json;
    Account want;
  };
  // A field is read only if it holds the expected kind, and one of another kind leaves its own
  // member empty or 0 without touching the rest. There is no conversion: the postal code 75001
  // given as a number yields 0, since it is looked for as text, and a Siren given as text yields 0
  // too.
  for (const Case& c : std::vector<Case>{
           {"no address", R"({"Id":"1","Name":"N","Siren__c":5})",
            Account{"1", "", "N", "", 0, "", 5, "", "", ""}},
           {"null address", R"({"Id":"1","Name":"N","BillingAddress":null})",
            Account{"1", "", "N", "", 0, "", 0, "", "", ""}},
           {"address as text", R"({"Id":"1","BillingAddress":"3 rue des Lilas 06000 Nice"})",
            Account{"1", "", "", "", 0, "", 0, "", "", ""}},
           {"address as list", R"({"Id":"1","BillingAddress":["3 rue"]})",
            Account{"1", "", "", "", 0, "", 0, "", "", ""}},
           {"address parts of other kinds",
            R"({"Id":"1","BillingAddress":{"street":7,"city":null,"postalCode":75001}})",
            Account{"1", "", "", "", 0, "", 0, "", "", ""}},
           {"partial address", R"({"Id":"1","BillingAddress":{"city":"Lyon"}})",
            Account{"1", "", "", "", 0, "Lyon", 0, "", "", ""}},
           {"text fields of other kinds",
            R"({"Id":7,"Name":true,"ParentId":null,"VATNumber__c":1.5,"Phone":["x"],)"
            R"("Website":{"a":"b"},"Siren__c":"552100554"})",
            Account{}},
           {"empty record", "{}", Account{}},
       }) {
    EXPECT_EQ(accountOf(Record(c.json)), c.want) << c.name;
  }
}

TEST(ContactOf, TakesTheAccountIdUnescaped) {
  const Contact c = contactOf(Record(R"({
    "attributes": {"type": "Contact"}, "Id": "003A", "FirstName": "Anne", "LastName": "Martin",
    "Email": "anne@example.com", "Phone": "01", "MobilePhone": "06", "Fax": "02",
    "Title": "Gérante", "Department": "Direction"})"),
                              "00'1");
  // The account Id is the second argument as it was passed, quote included. The escaping that
  // contactQuery does belongs to the query text and must not leak into the contact.
  EXPECT_EQ(c, (Contact{"003A", "00'1", "Anne", "Martin", "anne@example.com", "01", "06", "02",
                        "Gérante", "Direction"}));
  EXPECT_EQ(contactOf(Record(R"({"Id":"003B","FirstName":null,"Email":5,"Title":false})"), "001"),
            (Contact{"003B", "001", "", "", "", "", "", "", "", ""}));
}

// Name holds 80 characters: a longer host name is cut there, never inside a character, and
// the rest of the record is as it would be.
TEST(AssetName, HostNamesBeyondEightyCharactersAreCut) {
  const std::string eighty(80, 'h');
  const std::string e_acute = "\xC3\xA9";       // one UTF-16 unit in two bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E: two UTF-16 units in four bytes
  struct Case {
    std::string hostname;
    std::string name;
  };
  // The limit is 80 UTF-16 units, not bytes. With 79 letters before it, the two-unit clef would
  // end at 81, so it goes as a whole and 79 remain; after 78 letters it ends at exactly 80 and
  // stays, and only the x is lost.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"PC-1", "PC-1"},
           {eighty, eighty},
           {eighty + "x", eighty},
           {std::string(79, 'h') + e_acute + "tail", std::string(79, 'h') + e_acute},
           {std::string(79, 'h') + clef, std::string(79, 'h')},
           {std::string(78, 'h') + clef + "x", std::string(78, 'h') + clef},
           {std::string(200, 'h') + ".corp.example.com", eighty},
       }) {
    EXPECT_EQ(assetName(c.hostname), c.name) << c.hostname.size();
  }
  // The same cut is checked through assetRecord, since a correct assetName is of no use if the
  // record is filled without it.
  Asset asset;
  asset.ID = "agent-1";
  asset.Hostname = std::string(100, 'h');
  const larkspur::SObject record = assetRecord(asset, "001A");
  EXPECT_EQ(record.StringField("Name"), eighty);
}

// PublicIP__c holds a list of addresses in 45 characters: a longer list ends with the last
// address that fits whole, never inside one, which would be another valid address.
TEST(AssetTextFields, AddressListsAreCutAtASeparator) {
  const std::string v6 = "2001:db8:85a3::8a2e:370:7334";  // 28 characters
  struct Case {
    std::string listed;
    std::string sent;
  };
  // With the limit at 45, two addresses of 28 characters do not fit together, so the cut goes back
  // to the end of the first, whichever separator follows it. In the list of three, the first two
  // end at 26 and the third would run to 56, so the first two are sent with the separator between
  // them.
  for (const Case& c : std::vector<Case>{
           {"203.0.113.7", "203.0.113.7"},
           {v6 + ", " + v6, v6},
           {v6 + "," + v6, v6},
           {v6 + ";" + v6, v6},
           {v6 + " " + v6, v6},
           {"203.0.113.7, 198.51.100.23, " + v6, "203.0.113.7, 198.51.100.23"},
           // The cut falls right after an address: it is kept, the separators after it go.
           {std::string(42, '1') + "abc, 203.0.113.7", std::string(42, '1') + "abc"},
           // One token longer than the field is no address: cut as any text.
           {std::string(50, 'f'), std::string(45, 'f')},
       }) {
    // Each list is tried on the function and then through the record, which shows that PublicIP__c
    // gets this cut with the same limit.
    EXPECT_EQ(cutAddressList(c.listed, 45), c.sent) << c.listed;
    Asset asset;
    asset.ID = "agent-1";
    asset.PublicIP = c.listed;
    EXPECT_EQ(assetRecord(asset, "001A").StringField("PublicIP__c"), c.sent) << c.listed;
  }
}

// Every text field is cut as Name is, to the length of its field, counted in UTF-16 units and
// never inside a character; a value that fits goes as it is. The Ids are never cut: a shorter
// one would name another record.
TEST(AssetTextFields, EachValueIsCutToItsFieldsLength) {
  // Ties the name of each field that is cut to the Asset member it is filled from, so that the
  // loop below can set that member by the field's name.
  const std::map<std::string_view, std::string Asset::*> member = {
      {"Name", &Asset::Hostname},
      {"Domain__c", &Asset::Domain},
      {"CPU__c", &Asset::CPU},
      {"Vendor__c", &Asset::Vendor},
      {"Model__c", &Asset::Model},
      {"Serial__c", &Asset::Serial},
      {"OSName__c", &Asset::OSName},
      {"OSVersion__c", &Asset::OSVersion},
      {"OSCategory__c", &Asset::OSCategory},
      {"Usernames__c", &Asset::Usernames},
      {"PublicIP__c", &Asset::PublicIP},
      {"VersionAgent__c", &Asset::VersionAgent},
  };
  const auto cut = [](const AssetField& field) { return field.cut != FieldCut::None; };
  // A field that gains a cut but has no entry in the map fails here, rather than being passed over
  // unnoticed.
  ASSERT_EQ(member.size(), static_cast<std::size_t>(
                               std::count_if(std::begin(AssetFields), std::end(AssetFields), cut)));
  const std::string clef = "\xF0\x9D\x84\x9E";  // two UTF-16 units
  for (const AssetField& field : AssetFields) {
    if (!cut(field)) continue;
    SCOPED_TRACE(std::string(field.name));
    ASSERT_EQ(member.count(field.name), 1u);
    const std::size_t n = field.length;
    struct Case {
      std::string value;
      std::string sent;
    };
    // For a field of n units: n fit, n + 1 lose the last, an accented letter in place n stays, and
    // a two-unit character starting there is dropped whole. The values hold no separator, so the
    // address list follows the same four cases.
    for (const Case& c : std::vector<Case>{
             {std::string(n, 'x'), std::string(n, 'x')},
             {std::string(n + 1, 'x'), std::string(n, 'x')},
             {std::string(n - 1, 'x') + "\xC3\xA9" + "y", std::string(n - 1, 'x') + "\xC3\xA9"},
             {std::string(n - 1, 'x') + clef, std::string(n - 1, 'x')},
         }) {
      Asset asset;
      // The Ids are made far longer than usual, so that a cut applied to them by mistake would
      // show in the comparisons below.
      asset.ID = std::string(200, 'i');
      asset.UserID = std::string(100, 'c');
      asset.*member.at(field.name) = c.value;
      const larkspur::SObject record = assetRecord(asset, std::string(100, 'a'));
      EXPECT_EQ(record.StringField(field.name), c.sent) << c.value.size();
      EXPECT_EQ(record.ExternalID(), asset.ID);
      EXPECT_EQ(record.StringField("Contact__c"), asset.UserID);
      EXPECT_EQ(record.StringField("Compte__c"), std::string(100, 'a'));
    }
  }
}

}  // namespace
}  // namespace salesforce
