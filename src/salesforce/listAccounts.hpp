#pragma once

// The two reads of the Salesforce side: the client accounts, once per run, and the active
// contacts of one account, once per account.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspur/force.hpp"
#include "larkspur/sobject.hpp"
#include "platform/progress.hpp"
#include "salesforce/pager.hpp"

namespace salesforce {

// One Salesforce account as the run uses it.
struct Account {
  std::string ID;               // Id; also the key of the account table
  std::string OrgID;            // ParentId; empty without a parent account
  std::string Name;             // Name
  std::string Address;          // street of BillingAddress
  std::int32_t PostalCode = 0;  // postalCode of BillingAddress, read as a number
  std::string City;             // city of BillingAddress
  std::int64_t Siren = 0;       // Siren__c, its integer part
  std::string TVA;              // VATNumber__c
  std::string Phone;            // Phone
  std::string Web;              // Website
  // RMM_Sync_Excluded__c, read with HONOUR_EXCLUSIONS=on: the account is left out of the run.
  bool SyncExcluded = false;

  friend bool operator==(const Account&, const Account&) = default;
};

// One Salesforce contact as the run uses it.
struct Contact {
  std::string ID;         // Id; also the key of the contact table
  std::string OrgID;      // the account Id the contacts were asked for
  std::string FirstName;  // FirstName
  std::string LastName;   // LastName
  std::string Email;      // Email
  std::string Phone;      // Phone
  std::string Mobile;     // MobilePhone
  std::string Fax;        // Fax
  std::string Function;   // Title
  std::string Service;    // Department

  friend bool operator==(const Contact&, const Contact&) = default;
};

// What FullList gives, and whether the account list was read whole: false when the query or one
// of its later pages failed, so that the run wrote less than it should have.
struct AccountRead {
  std::map<std::string, Account> accounts;
  bool whole = true;
};

// Every account of type client, institutional, private person or prospect, keyed by Id (a later
// record with the same Id replaces an earlier one), read through `Cli` over every page of the
// answer, with the progress bar "SalesForce API Getter" drawn on `terminal`. A failed query is
// logged and gives an empty table; a failed later page is logged and the pages already read are
// kept.
// With `exclusions` (HONOUR_EXCLUSIONS=on), the query also reads each account's exclusion flag
// (accountQueryWithExclusions); without, it is the account query as ever.
AccountRead FullList(larkspur::Client& Cli, platform::Terminal terminal, bool exclusions = false);

// What GetContacts gives, and whether the answer was read whole: false when the query or one of
// its later pages failed, so that the contacts may be fewer than the account has.
struct ContactRead {
  std::map<std::string, Contact> contacts;
  bool whole = true;
};

// The active contacts with an e-mail address of one client account, keyed by Id, over every page
// of the answer. A failed query is logged and gives an empty table; a failed later page is
// logged and the pages already read are kept.
ContactRead GetContacts(larkspur::Client& Cli, std::string_view AccountID);

// The contacts of every client account with one query over every page of its answer: for each
// account Id, the contacts GetContacts would give for it. A failed query or later page is logged
// as GetContacts logs it and gives nothing at all: a part of the answer would leave accounts
// without some of their contacts.
std::optional<std::map<std::string, std::map<std::string, Contact>>> GetAllContacts(
    larkspur::Client& Cli);

// The pieces of the two reads, kept apart so that each can be checked on its own.

// The account query.
extern const std::string_view accountQuery;
// The account query that also selects the exclusion flag, last (HONOUR_EXCLUSIONS=on).
extern const std::string_view accountQueryWithExclusions;
// The accounts' exclusion flag.
inline constexpr std::string_view AccountExcludedField = "RMM_Sync_Excluded__c";
// The contact query of every client account, selecting each contact's AccountId.
extern const std::string_view allContactsQuery;
// The contact query for one account, the Id written as a SOQL string literal.
std::string contactQuery(std::string_view accountID);
// A postal code text as a number: leading white space skipped, an optional sign, the digits that
// follow at once; 0 without digits or outside the signed 32-bit range.
std::int32_t parsePostalCode(std::string_view text);
// The integer part of a numeric SIREN, cut toward zero; 0 for anything else and for a number
// outside the signed 64-bit range.
std::int64_t sirenOf(const larkspur::Value& value);
// An account or contact from a queried record; a field of an unexpected kind counts as absent.
Account accountOf(const larkspur::SObject& record);
Contact contactOf(const larkspur::SObject& record, std::string_view accountID);

}  // namespace salesforce
