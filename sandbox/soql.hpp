// The SOQL queries the job sends, and the records they select from the sandbox's data.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data.hpp"

namespace sandbox {

inline constexpr std::string_view kAccountQuery =
    "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
    "Relation__c FROM Account WHERE (Type = 'Client' OR Type = 'Institutionnel' OR Type = "
    "'Particulier'  OR Type = 'Prospect')";

// The account query with the administrators' exclusion flag last (HONOUR_EXCLUSIONS=on).
inline constexpr std::string_view kExclusionsAccountQuery =
    "SELECT Id, Name, BillingAddress, Siren__c, VATNumber__c, Phone, Website, ParentId, "
    "Relation__c, RMM_Sync_Excluded__c FROM Account WHERE (Type = 'Client' OR Type = "
    "'Institutionnel' OR Type = 'Particulier'  OR Type = 'Prospect')";

// Followed by the account Id as a SOQL string literal's contents and a closing quote.
inline constexpr std::string_view kContactQueryPrefix =
    "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department FROM "
    "Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND Email != null "
    "AND Email != '' AND Email != ' ' AND Account.Type = 'Client' AND AccountId = '";

// The contacts of every client account in one query (fleet mode), with their AccountId.
inline constexpr std::string_view kAllContactsQuery =
    "SELECT Id, FirstName, LastName, Email, Phone, MobilePhone, Fax, Title, Department, "
    "AccountId FROM Contact WHERE Statut_du_contact__c != 'Contact D\xC3\xA9sactiv\xC3\xA9' AND "
    "Email != null AND Email != '' AND Email != ' ' AND Account.Type = 'Client'";

inline constexpr std::string_view kDeactivatedStatus = "Contact D\xC3\xA9sactiv\xC3\xA9";

// The computers in service (Retired__c false, or never set) of every account; followed by
// " AND Compte__c = '", the account Id as a SOQL string literal's contents and a closing quote,
// those of one account.
inline constexpr std::string_view kAssetsInServiceQuery =
    "SELECT ExternalID__c, Compte__c FROM Asset_RMM__c WHERE Retired__c = false";
inline constexpr std::string_view kAccountAssetsInServiceInfix = " AND Compte__c = '";

// The records with the fields the job writes, to write only what changed: "SELECT <fields>" and
// this, of every account; followed by kAccountAssetsInfix, the account Id as a SOQL string
// literal's contents and a closing quote, those of one account.
inline constexpr std::string_view kAssetsFrom = " FROM Asset_RMM__c";
inline constexpr std::string_view kAccountAssetsInfix = " WHERE Compte__c = '";

struct ParsedQuery {
  enum class Kind {
    kAccounts,
    kAccountsWithExclusions,  // each record with RMM_Sync_Excluded__c
    kContacts,
    kAllContacts,
    kAssetsInService,
    kAccountAssetsInService
  };
  Kind kind = Kind::kAccounts;
  std::string account_id;  // the AccountId or Compte__c compared with, unescaped
};

// A query of the records with the fields the job writes.
struct AssetsQuery {
  std::optional<std::string> account_id;  // none: every account's records
  std::vector<std::string> fields;
};

// Recognises exactly the job's queries; anything else gives nothing (a malformed query).
std::optional<ParsedQuery> ParseQuery(std::string_view soql);

// The query of the records with the fields the job writes, or nothing.
std::optional<AssetsQuery> ParseAssetsQuery(std::string_view soql);

// Undoes SOQL string-literal escaping up to the closing quote, which must end `text`.
std::optional<std::string> UnescapeSoqlLiteral(std::string_view text);

// The records an account or contact query selects, each as the JSON object the REST API answers.
std::vector<std::string> SelectRecords(const Data& data, const ParsedQuery& query);

// With `with_exclusion`, the record also holds "RMM_Sync_Excluded__c" (false when the data does
// not set it, the checkbox's default).
std::string AccountRecordJson(const Account& account, bool with_exclusion = false);
// With `with_account_id`, the record also holds "AccountId" (the query of all contacts).
std::string ContactRecordJson(const Contact& contact, bool with_account_id = false);

}  // namespace sandbox
