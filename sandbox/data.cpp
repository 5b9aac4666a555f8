/*
 * Turns the sandbox's JSON data into one Data value and answers lookups by Salesforce Id on it.
 * LoadDataFile hands the file's text to ParseData, which reads the credentials, the lists and the
 * organisations in turn and stops at the first failure. The readers share one error string: the
 * one that fails writes the reason and returns false, and its callers put the place in front. Some
 * of them test whether that string is still empty, so it must be empty when parsing starts. The
 * indexes are built last and hold positions in the account and contact vectors, so a change to
 * those vectors calls for BuildIndexes again.
 */
#include "data.hpp"

#include <simdjson.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace sandbox {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// Reads the text member `key` of `obj`: absent or null gives nothing; another kind is an error.
bool ReadText(object obj, std::string_view key, OptText& out, std::string& error) {
  element value;
  if (obj[key].get(value) != simdjson::SUCCESS || value.is_null()) return true;
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) {
    error = "member \"" + std::string(key) + "\" must be text or null";
    return false;
  }
  // The view points into the parser's own storage, which ends with ParseData, so the text is
  // copied.
  out = std::string(text);
  return true;
}

// Goes through ReadText, so an absent member and a null one both count as missing, while an empty
// text is accepted. `out` is written only on success.
bool ReadRequiredText(object obj, std::string_view key, std::string& out, std::string& error) {
  OptText text;
  if (!ReadText(obj, key, text, error)) return false;
  if (!text) {
    error = "member \"" + std::string(key) + "\" is missing";
    return false;
  }
  out = *text;
  return true;
}

// An integer is accepted too and converted, so 7 gives 7.0, but the text "7" is an error. Absent
// or null leaves `out` as it was.
bool ReadNumber(object obj, std::string_view key, std::optional<double>& out, std::string& error) {
  element value;
  if (obj[key].get(value) != simdjson::SUCCESS || value.is_null()) return true;
  double number = 0;
  if (value.get(number) != simdjson::SUCCESS) {
    error = "member \"" + std::string(key) + "\" must be a number or null";
    return false;
  }
  out = number;
  return true;
}

// Reads the boolean member `key` of `obj`: absent or null leaves `out` as it is.
bool ReadBool(object obj, std::string_view key, bool& out, std::string& error) {
  element value;
  if (obj[key].get(value) != simdjson::SUCCESS || value.is_null()) return true;
  if (value.get(out) != simdjson::SUCCESS) {
    error = "member \"" + std::string(key) + "\" must be true, false or null";
    return false;
  }
  return true;
}

// The && chains stop at the first member that fails, so `error` keeps that member's message. The
// defaults below are filled in even then, which does no harm because ParseData drops the whole
// Data on false.
bool ReadCredentials(object root, Credentials& c, std::string& error) {
  object creds, rmm, sf, teams;
  // An error code converts to true when it is not SUCCESS. The order matters: `creds` must be
  // filled before its three members are looked up.
  if (root["credentials"].get(creds) || creds["rmm"].get(rmm) || creds["salesforce"].get(sf) ||
      creds["teams"].get(teams)) {
    error = "\"credentials\" must hold the objects \"rmm\", \"salesforce\" and \"teams\"";
    return false;
  }
  OptText org, user, name, email;
  bool ok = ReadRequiredText(rmm, "email", c.rmm_email, error) &&
            ReadRequiredText(rmm, "password", c.rmm_password, error) &&
            ReadRequiredText(sf, "username", c.sf_username, error) &&
            ReadRequiredText(sf, "password", c.sf_password, error) &&
            ReadRequiredText(sf, "security_token", c.sf_security_token, error) &&
            ReadText(sf, "org_id", org, error) && ReadText(sf, "user_id", user, error) &&
            ReadText(sf, "full_name", name, error) && ReadText(sf, "email", email, error) &&
            ReadRequiredText(teams, "secret", c.teams_secret, error);
  c.sf_org_id = org.value_or("00D7Q000004BrDsUAK");
  c.sf_user_id = user.value_or("0057Q000003SbXyQAK");
  c.sf_full_name = name.value_or("Integration BrindleSync");
  // Without an address of its own the user gets the username, which the chain above has already
  // read.
  c.sf_email = email.value_or(c.sf_username);
  OptText client_id, secret, public_key, audience, key_file;
  // Starting with `ok` keeps these reads from replacing the message of an earlier failure.
  ok = ok && ReadText(sf, "client_id", client_id, error) &&
       ReadText(sf, "client_secret", secret, error) &&
       ReadText(sf, "jwt_public_key", public_key, error) &&
       ReadText(sf, "jwt_audience", audience, error) &&
       ReadText(sf, "jwt_key_file", key_file, error);
  c.sf_client_id = client_id.value_or("brindlesync-sandbox");
  c.sf_client_secret = secret.value_or("");
  c.sf_jwt_public_key = public_key.value_or("");
  c.sf_jwt_audience = audience.value_or("https://login.salesforce.com");
  c.sf_jwt_key_file = key_file.value_or("");
  return ok;
}

// Null leaves `out` unset, whereas an empty object gives an address whose members are all unset,
// so the two stay distinct.
bool ReadAddress(element value, std::optional<BillingAddress>& out, std::string& error) {
  if (value.is_null()) return true;
  object obj;
  if (value.get(obj)) {
    error = "\"BillingAddress\" must be an object or null";
    return false;
  }
  BillingAddress a;
  bool ok = ReadText(obj, "city", a.city, error) && ReadText(obj, "country", a.country, error) &&
            ReadText(obj, "geocodeAccuracy", a.geocode_accuracy, error) &&
            ReadNumber(obj, "latitude", a.latitude, error) &&
            ReadNumber(obj, "longitude", a.longitude, error) &&
            ReadText(obj, "postalCode", a.postal_code, error) &&
            ReadText(obj, "state", a.state, error) && ReadText(obj, "street", a.street, error);
  out = a;
  return ok;
}

bool ReadAccount(object obj, Account& a, std::string& error) {
  element address;
  if (!ReadRequiredText(obj, "Id", a.id, error)) return false;
  // An absent address makes get() fail, which skips ReadAddress and leaves the account without
  // one. A null is dealt with inside ReadAddress.
  if (obj["BillingAddress"].get(address) == simdjson::SUCCESS &&
      !ReadAddress(address, a.billing_address, error)) {
    return false;
  }
  return ReadText(obj, "Name", a.name, error) && ReadText(obj, "Type", a.type, error) &&
         ReadNumber(obj, "Siren__c", a.siren, error) &&
         ReadText(obj, "VATNumber__c", a.vat_number, error) &&
         ReadText(obj, "Phone", a.phone, error) && ReadText(obj, "Website", a.website, error) &&
         ReadText(obj, "ParentId", a.parent_id, error) &&
         ReadText(obj, "Relation__c", a.relation, error) &&
         ReadBool(obj, "RMM_Sync_Excluded__c", a.sync_excluded, error);
}

// Only "Id" is required. A contact without "AccountId" loads and can be found by its own Id, but
// BuildIndexes lists it under no account.
bool ReadContact(object obj, Contact& c, std::string& error) {
  return ReadRequiredText(obj, "Id", c.id, error) &&
         ReadText(obj, "AccountId", c.account_id, error) &&
         ReadText(obj, "FirstName", c.first_name, error) &&
         ReadText(obj, "LastName", c.last_name, error) && ReadText(obj, "Email", c.email, error) &&
         ReadText(obj, "Phone", c.phone, error) &&
         ReadText(obj, "MobilePhone", c.mobile_phone, error) &&
         ReadText(obj, "Fax", c.fax, error) && ReadText(obj, "Title", c.title, error) &&
         ReadText(obj, "Department", c.department, error) &&
         ReadText(obj, "Statut_du_contact__c", c.status, error);
}

// RMM records keep their JSON as given; only their "id" is read, for the tables.
bool ReadRmmRecords(object org, std::string_view key, std::vector<RmmRecord>& out,
                    std::string& error) {
  element list;
  if (org[key].get(list) != simdjson::SUCCESS || list.is_null()) return true;
  simdjson::dom::array items;
  if (list.get(items)) {
    error = "\"" + std::string(key) + "\" must be a list";
    return false;
  }
  for (element item : items) {
    RmmRecord record;
    std::string_view id;
    // An item without a text "id" is still kept, with an empty id: {"id": 7} is stored as {"id":7}
    // and its number is not taken as the id.
    if (item.is_object() && item["id"].get(id) == simdjson::SUCCESS) record.id = std::string(id);
    record.json = simdjson::minify(item);
    out.push_back(std::move(record));
  }
  return true;
}

// Each character U+0000 to U+00FF of `text` stands for one byte, so that a data file (always
// valid UTF-8) can give an answer that is not.
bool BytesOf(std::string_view text, std::string& out) {
  // The old content goes first, so the decoded bytes replace whatever `out` held. After a false
  // return it may hold the part decoded so far.
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < text.size()) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (text[++i] & 0x3F)));
    } else {
      return false;
    }
  }
  return true;
}

// Follows the same rules as ReadBool, null included; only the wording of the error differs.
bool ReadFlag(object obj, std::string_view key, bool& out, std::string& error) {
  element value;
  if (obj[key].get(value) != simdjson::SUCCESS || value.is_null()) return true;
  if (value.get(out) != simdjson::SUCCESS) {
    error = "\"" + std::string(key) + "\" must be true or false";
    return false;
  }
  return true;
}

// A rule's "headers": an object of header names and their text values, kept in order.
bool ReadHeaders(object obj, std::vector<std::pair<std::string, std::string>>& out,
                 std::string& error) {
  element value;
  if (obj["headers"].get(value) != simdjson::SUCCESS || value.is_null()) return true;
  object headers;
  if (value.get(headers) != simdjson::SUCCESS) {
    error = "\"headers\" must be an object of texts";
    return false;
  }
  for (auto [name, text] : headers) {
    std::string_view v;
    if (name.empty() || text.get(v) != simdjson::SUCCESS) {
      error = "\"headers\" must be an object of texts";
      return false;
    }
    // Appending to a list keeps a name that occurs twice as two headers.
    out.emplace_back(std::string(name), std::string(v));
  }
  return true;
}

// "answer": how the collection upsert's answer is spoiled once its records are written.
bool ReadAnswerFault(object obj, FaultRule& f, std::string& error) {
  OptText answer;
  if (!ReadText(obj, "answer", answer, error)) return false;
  if (!answer) return true;
  static const std::set<std::string, std::less<>> kForms = {
      "short", "long", "reorder", "not_list", "cut", "hang", "no_success"};
  if (!kForms.count(*answer)) {
    error = "\"answer\" must be short, long, reorder, not_list, no_success, cut or hang";
    return false;
  }
  // Reads the endpoint and status from the rule itself, so ReadFault must have stored both before
  // it calls this. A status that is absent, null or 0 counts as none.
  if (f.endpoint != "sf.collection_upsert" || f.status != 0) {
    error = "\"answer\" is for sf.collection_upsert rules without a status";
    return false;
  }
  f.answer = *answer;
  return true;
}

// Reads the members into locals, stores them in the rule, then checks the combinations. The order
// carries meaning: the answer check needs the stored status, and the content type is guessed from
// the final body. On false the rule may be half filled, and the caller drops it.
bool ReadFault(element item, FaultRule& f, std::string& error) {
  object obj;
  if (item.get(obj) || !ReadRequiredText(obj, "endpoint", f.endpoint, error)) {
    // ReadRequiredText leaves its own message, so an empty error here means that the item was not
    // an object.
    if (error.empty()) error = "a fault rule must be an object";
    return false;
  }
  OptText id, content_type, cut, bytes;
  std::optional<double> status, delay, times, after, pad_to, cut_at;
  if (!ReadText(obj, "id", id, error) || !ReadText(obj, "content_type", content_type, error) ||
      !ReadNumber(obj, "status", status, error) || !ReadNumber(obj, "delay_ms", delay, error) ||
      !ReadNumber(obj, "times", times, error) || !ReadNumber(obj, "after", after, error) ||
      !ReadNumber(obj, "pad_to", pad_to, error) || !ReadText(obj, "cut", cut, error) ||
      !ReadNumber(obj, "cut_at", cut_at, error) || !ReadText(obj, "body_bytes", bytes, error)) {
    return false;
  }
  // Retry-After: whole seconds, or a text sent as it is (an HTTP date).
  element retry;
  if (obj["retry_after"].get(retry) == simdjson::SUCCESS && !retry.is_null()) {
    std::string_view text;
    double seconds = 0;
    // Text is tried first and kept untouched. A number loses its fraction, so 2.9 is sent as "2",
    // and the upper bound keeps the conversion within the range of a long.
    if (retry.get(text) == simdjson::SUCCESS) {
      f.retry_after = std::string(text);
    } else if (retry.get(seconds) == simdjson::SUCCESS && seconds >= 0 && seconds < 1e9) {
      f.retry_after = std::to_string(static_cast<long>(seconds));
    } else {
      error = "\"retry_after\" must be a number of seconds or a text";
      return false;
    }
  }
  f.id = id;
  f.status = static_cast<int>(status.value_or(0));
  f.delay_ms = static_cast<int>(delay.value_or(0));
  // Assigned only when given, so that a rule without "times" keeps the default of FaultRule; the
  // other numbers fall back to 0.
  if (times) f.times = static_cast<int>(*times);
  f.after = static_cast<int>(after.value_or(0));
  // Converting a negative double to an unsigned type is undefined, so it is raised to zero first:
  // -5 becomes 0. The same holds for cut_at.
  f.pad_to = static_cast<size_t>(std::max(0.0, pad_to.value_or(0)));
  f.cut = cut.value_or("");
  f.cut_at = static_cast<size_t>(std::max(0.0, cut_at.value_or(0)));
  if (!f.cut.empty() && f.cut != "length" && f.cut != "chunked") {
    error = "\"cut\" must be \"length\" or \"chunked\"";
    return false;
  }
  if (!ReadHeaders(obj, f.headers, error) || !ReadFlag(obj, "endless", f.endless, error)) {
    return false;
  }
  if (f.endless && !f.cut.empty()) {
    error = "\"endless\" and \"cut\" exclude each other";
    return false;
  }
  if (!ReadAnswerFault(obj, f, error)) return false;
  // The body is given as text, or as any JSON value that is answered in its compact form.
  element body;
  std::string_view text;
  if (obj["body"].get(body) == simdjson::SUCCESS && !body.is_null()) {
    // A text body is used without its JSON quotes; any other value is written out again without
    // spare whitespace, so { "a": 1 } becomes {"a":1}.
    f.body = body.get(text) == simdjson::SUCCESS ? std::string(text) : simdjson::minify(body);
  }
  // Comes after "body" and overwrites it, so "body_bytes" wins when a rule gives both.
  if (bytes && !BytesOf(*bytes, f.body)) {
    error = "\"body_bytes\" may only hold the characters U+0000 to U+00FF";
    return false;
  }
  // A given type wins. Otherwise the very first byte of the body decides, so JSON text that starts
  // with a space goes out as text/plain.
  if (content_type) {
    f.content_type = *content_type;
  } else if (!f.body.empty() && (f.body[0] == '[' || f.body[0] == '{')) {
    f.content_type = "application/json";
  } else if (!f.body.empty() && f.body[0] == '<') {
    f.content_type = "text/xml; charset=utf-8";
  } else {
    f.content_type = "text/plain";
  }
  return true;
}

// A record of "assets": an object of field names and values, "ExternalID__c" among them.
bool ReadSeedAsset(element item, SeedAsset& out, std::string& error) {
  object obj;
  if (item.get(obj) != simdjson::SUCCESS) {
    error = "an asset must be an object of fields";
    return false;
  }
  if (!ReadRequiredText(obj, "ExternalID__c", out.external_id, error)) return false;
  for (auto [name, value] : obj) {
    // Values are kept as JSON, not as plain text: a text field keeps its quotes, so "x" is stored
    // with them, and null stays null. If a name occurs twice, the last value stays. The external
    // Id is held apart, without quotes.
    if (name != "ExternalID__c") out.fields[std::string(name)] = simdjson::minify(value);
  }
  return true;
}

// Calls `fn` on each item in order and stops at the first false. `fn` must have set `error` by
// then, as the key and the zero-based position are put in front of it: a third account without an
// Id reads `accounts[2]: member "Id" is missing`. An absent or null list counts as an empty one.
template <typename Fn>
bool ForEachInList(object root, std::string_view key, std::string& error, Fn fn) {
  element list;
  if (root[key].get(list) != simdjson::SUCCESS || list.is_null()) return true;
  simdjson::dom::array items;
  if (list.get(items)) {
    error = "\"" + std::string(key) + "\" must be a list";
    return false;
  }
  size_t index = 0;
  for (element item : items) {
    if (!fn(item)) {
      error = std::string(key) + "[" + std::to_string(index) + "]: " + error;
      return false;
    }
    ++index;
  }
  return true;
}

}  // namespace

std::optional<Data> ParseData(std::string_view json, std::string& error) {
  // The elements refer to memory that the parser owns, so it has to outlive every read below.
  // Whatever goes into `data` is a copy.
  simdjson::dom::parser parser;
  element doc;
  // This form of parse() copies the input into a padded buffer by default, so `json` needs no
  // padding of its own.
  if (auto err = parser.parse(json.data(), json.size()).get(doc)) {
    error = std::string("not valid JSON: ") + simdjson::error_message(err);
    return std::nullopt;
  }
  object root;
  if (doc.get(root)) {
    error = "the data must be a JSON object";
    return std::nullopt;
  }
  Data data;
  // The credentials are the one part that must be there; an absent list just leaves its vector
  // empty.
  if (!ReadCredentials(root, data.credentials, error)) return std::nullopt;
  const bool ok = ForEachInList(root, "accounts", error,
                                [&](element item) {
                                  object obj;
                                  Account a;
                                  // The comma sets the message and then yields false, which is
                                  // what the lambda returns.
                                  if (item.get(obj)) return error = "not an object", false;
                                  if (!ReadAccount(obj, a, error)) return false;
                                  data.accounts.push_back(std::move(a));
                                  return true;
                                }) &&
                  ForEachInList(root, "contacts", error,
                                [&](element item) {
                                  object obj;
                                  Contact c;
                                  if (item.get(obj)) return error = "not an object", false;
                                  if (!ReadContact(obj, c, error)) return false;
                                  data.contacts.push_back(std::move(c));
                                  return true;
                                }) &&
                  ForEachInList(root, "faults", error,
                                [&](element item) {
                                  FaultRule f;
                                  if (!ReadFault(item, f, error)) return false;
                                  data.faults.push_back(std::move(f));
                                  return true;
                                }) &&
                  ForEachInList(root, "assets", error, [&](element item) {
                    SeedAsset a;
                    if (!ReadSeedAsset(item, a, error)) return false;
                    data.assets.push_back(std::move(a));
                    return true;
                  });
  if (!ok) return std::nullopt;
  object orgs;
  if (root["organizations"].get(orgs) == simdjson::SUCCESS) {
    for (auto [key, value] : orgs) {
      object org;
      Organisation o;
      if (value.get(org) || !ReadRmmRecords(org, "agents", o.agents, error) ||
          !ReadRmmRecords(org, "users", o.users, error)) {
        // ReadRmmRecords reports its own failure, so the general message is used only when the
        // value was not an object.
        if (error.empty()) error = "an organisation must be an object";
        error = "organizations." + std::string(key) + ": " + error;
        return std::nullopt;
      }
      // A key that occurs twice keeps its last organisation.
      data.organisations[std::string(key)] = std::move(o);
    }
  }
  // Must follow the loading of accounts and contacts. As the indexes hold positions and no
  // pointers, they stay right when `data` is moved out to the caller.
  data.BuildIndexes();
  return data;
}

std::optional<Data> LoadDataFile(const std::string& path, std::string& error) {
  // Binary mode keeps line endings from being translated, so the parser gets the bytes as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path;
    return std::nullopt;
  }
  std::stringstream text;
  text << in.rdbuf();
  auto data = ParseData(text.str(), error);
  // Puts the path before the place that ParseData named, so a message leads from the file to the
  // record to the member.
  if (!data) error = path + ": " + error;
  return data;
}

// Checks only the length and the ASCII letters and digits. The three-character suffix of the long
// form is not verified, so a true result does not mean that the Id is well formed or exists.
bool LooksLikeSalesforceId(std::string_view text) {
  if (text.size() != 15 && text.size() != 18) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      return false;
    }
  }
  return true;
}

// The match is one-way and case-sensitive: a stored 00D7Q000004BrDsUAK matches the given
// 00D7Q000004BrDs, but a stored short form does not match a given long one. Callers that need both
// directions call it twice with the arguments swapped, as ContactsOf does.
bool IdsMatch(std::string_view stored, std::string_view given) {
  if (stored == given) return true;
  // The 15-character form is the 18-character one without its checksum suffix.
  return given.size() == 15 && stored.size() == 18 && stored.substr(0, 15) == given;
}

namespace {
// Index key: the 15-character form, under which both forms of an Id are found.
std::string IndexKey(std::string_view id) {
  // Only an 18-character Id is cut; a text of another length is its own key. Two long Ids that
  // differ only in the suffix share a key, so every lookup confirms its hit with IdsMatch.
  return std::string(id.size() == 18 ? id.substr(0, 15) : id);
}
}  // namespace

// Starts from empty maps, so it can be run again after the vectors change.
void Data::BuildIndexes() {
  account_index_.clear();
  contact_index_.clear();
  contacts_by_account_.clear();
  // emplace keeps an existing entry, so of two accounts with the same key the first one in the
  // data is found.
  for (size_t i = 0; i < accounts.size(); ++i) account_index_.emplace(IndexKey(accounts[i].id), i);
  for (size_t i = 0; i < contacts.size(); ++i) {
    contact_index_.emplace(IndexKey(contacts[i].id), i);
    if (contacts[i].account_id) {
      // Positions are added in loading order, which is the order in which ContactsOf returns the
      // contacts.
      contacts_by_account_[IndexKey(*contacts[i].account_id)].push_back(i);
    }
  }
}

const Account* Data::FindAccount(std::string_view id) const {
  auto it = account_index_.find(IndexKey(id));
  // The key ignores the suffix, so a long Id with a wrong suffix still hits an entry; IdsMatch
  // then turns it down. The same goes for FindContact.
  if (it == account_index_.end() || !IdsMatch(accounts[it->second].id, id)) return nullptr;
  // The pointer leads into the vector and is valid only until `accounts` is changed or destroyed.
  return &accounts[it->second];
}

const Contact* Data::FindContact(std::string_view id) const {
  auto it = contact_index_.find(IndexKey(id));
  if (it == contact_index_.end() || !IdsMatch(contacts[it->second].id, id)) return nullptr;
  return &contacts[it->second];
}

std::vector<const Contact*> Data::ContactsOf(std::string_view account_id) const {
  std::vector<const Contact*> out;
  auto it = contacts_by_account_.find(IndexKey(account_id));
  if (it == contacts_by_account_.end()) return out;
  for (size_t i : it->second) {
    const Contact& c = contacts[i];
    // The contact's reference and the given Id may each be in the short or the long form, so both
    // directions are tried. Two long forms with different suffixes do not match. The dereference
    // is sound because BuildIndexes lists only contacts that have an account Id.
    if (IdsMatch(*c.account_id, account_id) || IdsMatch(account_id, *c.account_id)) {
      out.push_back(&c);
    }
  }
  return out;
}

}  // namespace sandbox
