/*
 * Answers a fixed set of SOQL queries without a SOQL grammar: the query text is compared with
 * known strings, and C++ predicates play the part of its WHERE clause. ParseQuery turns the text
 * into a kind and perhaps an account Id, and SelectRecords takes that result, filters the data and
 * writes each record as JSON. ParseAssetsQuery stands apart because its field list varies; it
 * returns the fields and the account, and selects nothing. A filter changed in a query's text must
 * be changed in its predicate too.
 */
#include "soql.hpp"

#include <cctype>

#include "json_writer.hpp"

namespace sandbox {
namespace {

// The types named in both account queries. The comparison is exact, so case matters, and an
// account without a type is not selected.
constexpr std::string_view kSelectedAccountTypes[] = {"Client", "Institutionnel", "Particulier",
                                                      "Prospect"};

bool AccountSelected(const Account& account) {
  if (!account.type) return false;
  for (auto type : kSelectedAccountTypes) {
    if (*account.type == type) return true;
  }
  return false;
}

// The filters of the contact query, as the service applies them.
bool ContactSelected(const Data& data, const Contact& contact, std::string_view account_id) {
  // A contact with no status passes; only the exact deactivated text excludes it.
  if (contact.status && *contact.status == kDeactivatedStatus) return false;
  // The query's three email tests: null, empty and one single space. Two spaces would pass.
  if (!contact.email || contact.email->empty() || *contact.email == " ") return false;
  // A match with the arguments in either order is enough.
  if (!contact.account_id ||
      !(IdsMatch(*contact.account_id, account_id) || IdsMatch(account_id, *contact.account_id))) {
    return false;
  }
  // Narrower than the account query: a Prospect account is selected, but its contacts are not. A
  // contact whose account is not found is left out.
  const Account* account = data.FindAccount(*contact.account_id);
  return account && account->type && *account->type == "Client";
}

// Must follow the caller's BeginObject, as it adds a member to the open object. Type Account and
// Id 001 give a url ending in sobjects/Account/001.
void WriteAttributes(JsonWriter& w, std::string_view type, std::string_view id) {
  w.Key("attributes").BeginObject();
  w.Key("type").String(type);
  w.Key("url").String("/services/data/v51.0/sobjects/" + std::string(type) + "/" + std::string(id));
  w.EndObject();
}

// Writes the value only, so the caller must have written the key. An absent number becomes null
// and the key stays.
void WriteOptNumber(JsonWriter& w, const std::optional<double>& value) {
  if (value) {
    w.Raw(JavaDouble(*value));
  } else {
    w.Null();
  }
}

bool FieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // The cast is needed because isalnum is undefined for negative values, which the bytes of
    // accented letters can be as plain char. Dots are refused, so a path such as Account.Name is
    // no field name.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

}  // namespace

std::optional<AssetsQuery> ParseAssetsQuery(std::string_view soql) {
  constexpr std::string_view kSelect = "SELECT ";
  const size_t from = soql.find(kAssetsFrom);
  if (!soql.starts_with(kSelect) || from == std::string_view::npos) return std::nullopt;
  AssetsQuery parsed;
  // For "SELECT Name, Serial__c FROM Asset_RMM__c", from is 22 and the list is "Name, Serial__c".
  // With no field at all, from is 6, the length wraps round and substr clips it to the rest of the
  // text, whose spaces FieldName then refuses.
  std::string_view list = soql.substr(kSelect.size(), from - kSelect.size());
  while (true) {
    const size_t comma = list.find(", ");
    // The last name has no comma after it, and a length of npos takes all that is left. The
    // separator must be a comma and one space; "Name,Phone" stays one piece and is refused.
    const std::string_view name = list.substr(0, comma);
    if (!FieldName(name)) return std::nullopt;
    parsed.fields.emplace_back(name);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  const std::string_view rest = soql.substr(from + kAssetsFrom.size());
  if (rest.empty()) return parsed;
  // The in-service queries go on with Retired__c instead and are refused here, so no text is
  // accepted by both parsers.
  if (!rest.starts_with(kAccountAssetsInfix)) return std::nullopt;
  parsed.account_id = UnescapeSoqlLiteral(rest.substr(kAccountAssetsInfix.size()));
  if (!parsed.account_id) return std::nullopt;
  return parsed;
}

std::optional<std::string> UnescapeSoqlLiteral(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An escaped quote is consumed by the switch below, so a quote seen here is the closing one.
    if (c == '\'') {
      if (i + 1 != text.size()) return std::nullopt;  // text after the literal's end
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    // Steps onto the escaped character, and the loop's own increment then passes it: O\'Brien'
    // gives O'Brien. A backslash at the very end has nothing to escape.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
      case '\'':
      case '"':
        out.push_back(text[i]);
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      default:
        return std::nullopt;  // not an escape sequence of SOQL
    }
  }
  return std::nullopt;  // no closing quote
}

std::optional<ParsedQuery> ParseQuery(std::string_view soql) {
  // Compared byte for byte, so even the two spaces before the last OR in the text count.
  if (soql == kAccountQuery) return ParsedQuery{ParsedQuery::Kind::kAccounts, {}};
  if (soql == kExclusionsAccountQuery) {
    return ParsedQuery{ParsedQuery::Kind::kAccountsWithExclusions, {}};
  }
  if (soql == kAllContactsQuery) return ParsedQuery{ParsedQuery::Kind::kAllContacts, {}};
  if (soql == kAssetsInServiceQuery) return ParsedQuery{ParsedQuery::Kind::kAssetsInService, {}};
  // The per-account form is the whole query above plus a suffix, and the literal's contents start
  // right after both.
  if (soql.starts_with(kAssetsInServiceQuery) &&
      soql.substr(kAssetsInServiceQuery.size()).starts_with(kAccountAssetsInServiceInfix)) {
    auto id = UnescapeSoqlLiteral(
        soql.substr(kAssetsInServiceQuery.size() + kAccountAssetsInServiceInfix.size()));
    if (!id) return std::nullopt;
    return ParsedQuery{ParsedQuery::Kind::kAccountAssetsInService, std::move(*id)};
  }
  // The prefix ends with the opening quote, so what follows is the Id and its closing quote.
  // substr clips a shorter text, which then simply differs.
  if (soql.substr(0, kContactQueryPrefix.size()) != kContactQueryPrefix) return std::nullopt;
  auto id = UnescapeSoqlLiteral(soql.substr(kContactQueryPrefix.size()));
  if (!id) return std::nullopt;
  return ParsedQuery{ParsedQuery::Kind::kContacts, std::move(*id)};
}

// Takes account and contact kinds only: a kind not tested for falls through to the per-account
// contact loop.
std::vector<std::string> SelectRecords(const Data& data, const ParsedQuery& query) {
  std::vector<std::string> records;
  const bool with_exclusion = query.kind == ParsedQuery::Kind::kAccountsWithExclusions;
  if (query.kind == ParsedQuery::Kind::kAccounts || with_exclusion) {
    for (const auto& account : data.accounts) {
      if (AccountSelected(account)) records.push_back(AccountRecordJson(account, with_exclusion));
    }
    return records;
  }
  if (query.kind == ParsedQuery::Kind::kAllContacts) {
    // What the per-account query gives for every client account, together, in the data's order.
    for (const auto& contact : data.contacts) {
      // The presence test must come first, as the Id is dereferenced for the call. The contact's
      // own account is passed because this query names none.
      if (contact.account_id && ContactSelected(data, contact, *contact.account_id)) {
        records.push_back(ContactRecordJson(contact, true));
      }
    }
    return records;
  }
  for (const Contact* contact : data.ContactsOf(query.account_id)) {
    // Applies the status, email and account type filters, and tests the Id again.
    if (ContactSelected(data, *contact, query.account_id)) {
      records.push_back(ContactRecordJson(*contact));
    }
  }
  return records;
}

std::string AccountRecordJson(const Account& a, bool with_exclusion) {
  JsonWriter w;
  w.BeginObject();
  WriteAttributes(w, "Account", a.id);
  w.Key("Id").String(a.id);
  w.Key("Name").OptString(a.name);
  w.Key("BillingAddress");
  if (a.billing_address) {
    const BillingAddress& b = *a.billing_address;
    w.BeginObject();
    w.Key("city").OptString(b.city);
    w.Key("country").OptString(b.country);
    w.Key("geocodeAccuracy").OptString(b.geocode_accuracy);
    w.Key("latitude");
    WriteOptNumber(w, b.latitude);
    w.Key("longitude");
    WriteOptNumber(w, b.longitude);
    w.Key("postalCode").OptString(b.postal_code);
    w.Key("state").OptString(b.state);
    w.Key("street").OptString(b.street);
    w.EndObject();
  } else {
    // Without an address the key still needs a value, so the whole object becomes null.
    w.Null();
  }
  w.Key("Siren__c");
  WriteOptNumber(w, a.siren);
  w.Key("VATNumber__c").OptString(a.vat_number);
  w.Key("Phone").OptString(a.phone);
  w.Key("Website").OptString(a.website);
  w.Key("ParentId").OptString(a.parent_id);
  w.Key("Relation__c").OptString(a.relation);
  // Left out altogether for the plain query, which does not select it, rather than written as
  // false.
  if (with_exclusion) w.Key("RMM_Sync_Excluded__c").Bool(a.sync_excluded);
  w.EndObject();
  return w.Take();
}

std::string ContactRecordJson(const Contact& c, bool with_account_id) {
  JsonWriter w;
  w.BeginObject();
  WriteAttributes(w, "Contact", c.id);
  w.Key("Id").String(c.id);
  w.Key("FirstName").OptString(c.first_name);
  w.Key("LastName").OptString(c.last_name);
  w.Key("Email").OptString(c.email);
  w.Key("Phone").OptString(c.phone);
  w.Key("MobilePhone").OptString(c.mobile_phone);
  w.Key("Fax").OptString(c.fax);
  w.Key("Title").OptString(c.title);
  w.Key("Department").OptString(c.department);
  // The per-account query does not select AccountId, so its records must not carry the key.
  if (with_account_id) w.Key("AccountId").OptString(c.account_id);
  w.EndObject();
  return w.Take();
}

}  // namespace sandbox
