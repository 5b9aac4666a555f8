// What the sandbox serves: credentials, Salesforce accounts and contacts, the RMM's
// organisations (agents and users) and fault rules, read from one JSON data file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sandbox {

using OptText = std::optional<std::string>;

struct Credentials {
  std::string rmm_email;
  std::string rmm_password;
  std::string sf_username;
  std::string sf_password;
  std::string sf_security_token;
  std::string sf_org_id;   // 18-character Organization Id given in session ids and server URLs
  std::string sf_user_id;  // the integration user's Id
  std::string sf_full_name;
  std::string sf_email;
  std::string teams_secret;
  // The connected app of the OAuth 2.0 logins (oauth.hpp).
  std::string sf_client_id;       // default "brindlesync-sandbox"
  std::string sf_client_secret;   // empty: client credentials are always refused
  std::string sf_jwt_public_key;  // PEM; empty: JWT assertions are always refused
  std::string sf_jwt_audience;    // default "https://login.salesforce.com"
  std::string sf_jwt_key_file;    // the matching private key, for --job-env only
};

struct BillingAddress {
  OptText city;
  OptText country;
  OptText geocode_accuracy;
  std::optional<double> latitude;
  std::optional<double> longitude;
  OptText postal_code;
  OptText state;
  OptText street;
};

struct Account {
  std::string id;
  OptText name;
  OptText type;
  std::optional<BillingAddress> billing_address;
  std::optional<double> siren;
  OptText vat_number;
  OptText phone;
  OptText website;
  OptText parent_id;
  OptText relation;
  bool sync_excluded = false;  // RMM_Sync_Excluded__c: the administrators' exclusion flag
};

struct Contact {
  std::string id;
  OptText account_id;
  OptText first_name;
  OptText last_name;
  OptText email;
  OptText phone;
  OptText mobile_phone;
  OptText fax;
  OptText title;
  OptText department;
  OptText status;  // Statut_du_contact__c
};

// One RMM record as the data file gives it: its Id and its JSON, served unchanged.
struct RmmRecord {
  std::string id;
  std::string json;
};

struct Organisation {
  std::vector<RmmRecord> agents;
  std::vector<RmmRecord> users;
};

// An Asset_RMM__c record the org holds before the run: its external Id, and its fields by name
// as compact JSON values.
struct SeedAsset {
  std::string external_id;
  std::map<std::string, std::string> fields;
};

struct FaultRule {
  std::string endpoint;
  std::optional<std::string> id;  // absent: every call of the endpoint
  int status = 0;                 // 0: only the delay, then the normal answer
  std::string body;
  std::string content_type;
  int delay_ms = 0;
  std::optional<int> times;  // absent: every time
  int after = 0;             // matching calls let through before the rule starts to answer
  size_t pad_to = 0;         // blanks appended to the body up to this many bytes
  // A broken answer: "length" declares the whole body's length, "chunked" sends it in chunks;
  // either way only the first `cut_at` bytes go out before the connection is closed.
  std::string cut;
  size_t cut_at = 0;
  // A throttle: the value of a Retry-After header sent with the answer (seconds, or the text
  // given); empty: no such header.
  std::string retry_after;
  // Headers added to the rule's answer, in order, placeholders filled as in the body: a
  // redirect's Location, for one.
  std::vector<std::pair<std::string, std::string>> headers;
  // An answer that never ends: the body, then blanks, in chunks, until the client goes away. A
  // safety cap (kEndlessCapBytes sent, or kEndlessCapSeconds) ends it even if the client never
  // does.
  bool endless = false;
  // For the collection upsert only: the request is carried out (its records written), then its
  // answer is spoiled: "short" (the last result left out), "long" (one result too many),
  // "reorder" (the results in reverse order), "not_list" (an object holding the list),
  // "no_success" (the first result without "success"), "cut" (the connection closed halfway
  // through the answer) or "hang" (no answer until the client goes away). Empty: none.
  std::string answer;
};

inline constexpr size_t kEndlessCapBytes = size_t{4} << 30;
inline constexpr int kEndlessCapSeconds = 120;

struct Data {
  Credentials credentials;
  std::vector<Account> accounts;
  std::vector<Contact> contacts;
  std::map<std::string, Organisation> organisations;  // by organisation (account) Id
  std::vector<SeedAsset> assets;
  std::vector<FaultRule> faults;

  const Account* FindAccount(std::string_view id) const;
  const Contact* FindContact(std::string_view id) const;
  // The contacts whose AccountId names the given account, in the order of the data.
  std::vector<const Contact*> ContactsOf(std::string_view account_id) const;

  // Fills the look-up tables below; ParseData calls it, and so must whoever edits the lists.
  void BuildIndexes();

 private:
  std::unordered_map<std::string, size_t> account_index_;
  std::unordered_map<std::string, size_t> contact_index_;
  std::unordered_map<std::string, std::vector<size_t>> contacts_by_account_;
};

// Reads a data file's text; on failure `error` says what is wrong and nothing is returned.
std::optional<Data> ParseData(std::string_view json, std::string& error);
std::optional<Data> LoadDataFile(const std::string& path, std::string& error);

// Salesforce accepts an Id in its 15-character or 18-character form.
bool IdsMatch(std::string_view stored, std::string_view given);
bool LooksLikeSalesforceId(std::string_view text);

}  // namespace sandbox
