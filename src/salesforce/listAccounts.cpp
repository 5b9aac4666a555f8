/*
 * Reads accounts and contacts from Salesforce with SOQL queries and turns the records into plain
 * structs held in maps keyed by record Id. The reads go through readAllPages, whose error callback
 * sets a flag captured by reference and logs the failure unless the request was held back.
 * FullList and GetContacts keep the pages read before a failure and report it in `whole`, while
 * GetAllContacts gives up the entire result. The conversion helpers leave a default in place of an
 * address, number or flag of an unexpected kind, so such a field does not stop the read.
 */
#include "salesforce/listAccounts.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "salesforce/soql.hpp"

namespace salesforce {

// Two blanks before the last OR: the org's reports match on this exact text.
const std::string_view accountQuery =
    "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
    "Relation__c FROM Account WHERE (Type = 'Client' OR Type = 'Institutionnel' OR Type = "
    "'Particulier'  OR Type = 'Prospect')";

// The WHERE clause has to stay the same as in accountQuery, two blanks included, so that reading
// the flag does not change which accounts are selected.
const std::string_view accountQueryWithExclusions =
    "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
    "Relation__c, RMM_Sync_Excluded__c FROM Account WHERE (Type = 'Client' OR Type = "
    "'Institutionnel' OR Type = 'Particulier'  OR Type = 'Prospect')";

namespace {

// Not a complete query: it stops after the equals sign, and contactQuery appends the quoted
// account Id. The byte escapes spell é in UTF-8, whatever the encoding of the source.
constexpr std::string_view kContactQueryHead =
    "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department FROM "
    "Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != null "
    "AND Email != '' AND Email != ' ' AND Account.Type = 'Client' AND AccountId = ";

}  // namespace

namespace {

std::string textOf(const larkspur::Table& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) return {};
  const std::string* text = it->second.As<std::string>();
  return text != nullptr ? *text : std::string();
}

}  // namespace

// The contacts of every client account at once: the contact query without its account
// condition, with each contact's account selected.
const std::string_view allContactsQuery =
    "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department, AccountId "
    "FROM Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != "
    "null AND Email != '' AND Email != ' ' AND Account.Type = 'Client'";

std::string contactQuery(std::string_view accountID) {
  return std::string(kContactQueryHead) + soqlLiteral(accountID);
}

// Reading stops at the first character that is not a digit: "75008 CEDEX" gives 75008 and "2A004"
// gives 2. A leading zero is lost, so "01000" gives 1000.
std::int32_t parsePostalCode(std::string_view text) {
  while (std::size_t n = platform::LeadingUnicodeSpace(text)) text.remove_prefix(n);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // Past 2^31 the value is out of range whatever follows; stop growing so it cannot overflow.
  constexpr std::int64_t kBeyond = std::int64_t{1} << 31;
  std::int64_t magnitude = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    ++digits;
    // The largest value ever stored is 2147483648 * 10 + 9 = 21474836489, which fits easily in 64
    // bits. Later digits are still counted but no longer added.
    if (magnitude <= kBeyond) magnitude = magnitude * 10 + (c - '0');
  }
  if (digits == 0) return 0;
  const std::int64_t value = negative ? -magnitude : magnitude;
  // The sign is applied in 64 bits first, so -2147483648 is accepted while 2147483648 gives 0.
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(value);
}

std::int64_t sirenOf(const larkspur::Value& value) {
  if (const auto* whole = value.As<std::int64_t>()) return *whole;
  const auto* number = value.As<double>();
  if (number == nullptr) return 0;
  const double cut = std::trunc(*number);
  // -2^63 is the smallest int64 and 2^63 the first value past the largest; NaN fails both.
  if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0) {
    // The range check must come before this cast, because converting a double that does not fit
    // the integer type is undefined behaviour.
    return static_cast<std::int64_t>(cut);
  }
  return 0;
}

Account accountOf(const larkspur::SObject& record) {
  Account account;
  account.ID = record.ID();
  account.OrgID = record.StringField("ParentId");
  account.Name = record.StringField("Name");
  const larkspur::Value flag = record.InterfaceField(AccountExcludedField);
  // A value that is not a boolean leaves SyncExcluded at its default, false, so only an explicit
  // true excludes the account.
  if (const bool* excluded = flag.As<bool>()) account.SyncExcluded = *excluded;
  const larkspur::Value billing = record.InterfaceField("BillingAddress");
  // The address is a compound field, held as a nested table. When it is null or of another kind,
  // street, city and postal code keep their defaults.
  if (const auto* address = billing.As<larkspur::Table>()) {
    account.Address = textOf(*address, "street");
    account.City = textOf(*address, "city");
    if (auto it = address->find("postalCode"); it != address->end()) {
      if (const auto* code = it->second.As<std::string>()) {
        account.PostalCode = parsePostalCode(*code);
      }
    }
  }
  account.Siren = sirenOf(record.InterfaceField("Siren__c"));
  account.TVA = record.StringField("VATNumber__c");
  account.Phone = record.StringField("Phone");
  account.Web = record.StringField("Website");
  return account;
}

Contact contactOf(const larkspur::SObject& record, std::string_view accountID) {
  Contact contact;
  contact.ID = record.ID();
  // The account Id comes from the caller because the query for one account does not select
  // AccountId; GetAllContacts reads it from the record and passes it in.
  contact.OrgID = std::string(accountID);
  contact.FirstName = record.StringField("FirstName");
  contact.LastName = record.StringField("LastName");
  contact.Email = record.StringField("Email");
  contact.Phone = record.StringField("Phone");
  contact.Mobile = record.StringField("MobilePhone");
  contact.Fax = record.StringField("Fax");
  contact.Function = record.StringField("Title");
  contact.Service = record.StringField("Department");
  return contact;
}

AccountRead FullList(larkspur::Client& Cli, platform::Terminal terminal, bool exclusions) {
  AccountRead read;
  auto records = readAllPages(Cli, exclusions ? accountQueryWithExclusions : accountQuery,
                              [&read](std::string_view sent, const larkspur::Error& err) {
                                // Set before the early return, so that a held-back request also
                                // marks the list as incomplete although nothing is logged here.
                                read.whole = false;
                                if (err.heldBack()) return;  // the allowance's own line said why
                                platform::Log().Errorf(
                                    "Failed to query Salesforce with : %v, err : %v", sent, err);
                              });
  // Only a failed first page gives no records. The callback has then already set `whole` to false,
  // and the empty table is returned before a progress bar is made.
  if (!records) return read;

  std::map<std::string, Account>& accounts = read.accounts;
  platform::ProgressBar bar(static_cast<std::int64_t>(records->size()), "SalesForce API Getter",
                            platform::DefaultClock(), std::move(terminal));
  for (const larkspur::SObject& record : *records) {
    Account account = accountOf(record);
    // The Id is copied out before the account is moved into the map, so the key does not depend on
    // a moved-from string.
    std::string key = account.ID;
    accounts.insert_or_assign(std::move(key), std::move(account));
    bar.Add(1);
  }
  bar.Finish();
  return read;
}

ContactRead GetContacts(larkspur::Client& Cli, std::string_view AccountID) {
  const std::string query = contactQuery(AccountID);
  ContactRead read;
  auto records =
      readAllPages(Cli, query, [&read](std::string_view sent, const larkspur::Error& err) {
        read.whole = false;
        if (err.heldBack()) return;  // the allowance's own line said why
        platform::Log().Error(err, "during request salesforce:", sent);
      });
  // A later page that fails does not stop here: the contacts read so far are still converted, and
  // `whole` tells the caller that some may be absent.
  if (!records) return read;

  for (const larkspur::SObject& record : *records) {
    Contact contact = contactOf(record, AccountID);
    std::string key = contact.ID;
    read.contacts.insert_or_assign(std::move(key), std::move(contact));
  }
  return read;
}

std::optional<std::map<std::string, std::map<std::string, Contact>>> GetAllContacts(
    larkspur::Client& Cli) {
  bool failed = false;
  auto records = readAllPages(Cli, allContactsQuery,
                              [&failed](std::string_view sent, const larkspur::Error& err) {
                                failed = true;
                                if (err.heldBack()) return;  // the allowance's line said why
                                platform::Log().Error(err, "during request salesforce:", sent);
                              });
  // readAllPages still returns records when a later page fails, so both tests are needed; testing
  // `records` alone would let a partial answer through.
  if (!records || failed) return std::nullopt;

  std::map<std::string, std::map<std::string, Contact>> byAccount;
  for (const larkspur::SObject& record : *records) {
    const std::string accountID = record.StringField("AccountId");
    Contact contact = contactOf(record, accountID);
    std::string key = contact.ID;
    // The inner map is made at an account's first contact, so an account without matching contacts
    // has no entry at all. Callers must read a missing key as no contacts, not as a failed read.
    byAccount[accountID].insert_or_assign(std::move(key), std::move(contact));
  }
  return byAccount;
}

}  // namespace salesforce
