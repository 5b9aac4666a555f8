#pragma once

// The Asset_RMM__c record as the job writes it: one member per field, and one table that says,
// for each field, its name in the org, its type, its length and when a write carries it. The
// encoder, the cut to length, the queries and every reader that compares or reads assets back
// take the schema from this table; nothing else spells a field's name.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "larkspur/sobject.hpp"
#include "platform/datetime.hpp"

namespace salesforce {

// The object and its external Id field.
inline constexpr std::string_view AssetObject = "Asset_RMM__c";
inline constexpr std::string_view AssetExternalIDField = "ExternalID__c";

// A field's type in the org's metadata (salesforce/force-app).
enum class FieldType {
  ExternalID,  // Text, unique, external Id: the RMM agent's Id
  Lookup,      // an Id of another record (Account, Contact)
  Text,        // text (or long text) of at most `length` UTF-16 units
  Number,      // a whole number
  Checkbox,    // a boolean
  DateTime,    // an instant
  Date,        // a day, YYYY-MM-DD
};

// Which writes carry a field: every write (the external Id), the write of a listed computer,
// or the departure fields, carried by a retirement and by the write of a listed computer when
// the run retires computers (to bring one retired earlier back into service); or the fields of
// a computer known again by its serial (MATCH_BY_SERIAL): the former agent Ids, written only by
// the re-key (by record Id), and the link to the record that replaced it, carried when set.
enum class FieldGroup { Identity, Listing, Service, Serial };

// How a text too long for its field is cut: never inside a character, and for a list of
// addresses at a separator, never inside an address.
enum class FieldCut { None, Units, AddressList };

struct AssetRecord {
  std::string ExternalID;  // ExternalID__c: the RMM agent's Id
  std::string Account;     // Compte__c: the account's Id
  std::string Contact;     // Contact__c: the contact's Id; empty: no link
  std::string Name;        // the host name
  std::string Domain;
  std::string CPU;
  std::int64_t RAM = 0;
  std::int64_t Disk = 0;
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::string OSName;
  std::string OSVersion;
  std::string OSCategory;
  bool IsServer = false;
  std::string Usernames;
  bool RebootNeeded = false;
  platform::DateTime InstalledDate;
  platform::DateTime LastBootTime;
  platform::DateTime LastReport;
  std::string PublicIP;
  std::string VersionAgent;
  // The departure fields, carried only when Retired holds a value: false with RetiredOn null
  // (in service), or true with the day it was retired.
  std::optional<bool> Retired;
  std::optional<std::string> RetiredOn;
  // The agent Ids the record had before, newest first, separated by ";" (PreviousAgentIDs__c).
  std::string PreviousAgentIDs;
  // The record (its Salesforce Id) of the agent that replaced this computer (ReplacedBy__c).
  std::optional<std::string> ReplacedBy;
  // A retirement (or a link alone) carries its external Id, the departure fields and the link
  // only.
  bool RetirementOnly = false;

  friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
};

// The member a field is read from.
using AssetMember =
    std::variant<std::string AssetRecord::*, std::int64_t AssetRecord::*, bool AssetRecord::*,
                 platform::DateTime AssetRecord::*, std::optional<bool> AssetRecord::*,
                 std::optional<std::string> AssetRecord::*>;

struct AssetField {
  std::string_view name;
  FieldType type;
  std::size_t length;  // Text: UTF-16 units the field holds; 0 for the other types
  FieldCut cut;
  FieldGroup group;
  AssetMember member;
};

// Characters the record's Name holds: Salesforce's name fields take 80.
inline constexpr std::size_t AssetNameLength = 80;

// Every field the job writes, in the order of the record above.
inline constexpr AssetField AssetFields[] = {
    {"ExternalID__c", FieldType::ExternalID, 64, FieldCut::None, FieldGroup::Identity,
     &AssetRecord::ExternalID},
    {"Compte__c", FieldType::Lookup, 0, FieldCut::None, FieldGroup::Listing, &AssetRecord::Account},
    {"Contact__c", FieldType::Lookup, 0, FieldCut::None, FieldGroup::Listing,
     &AssetRecord::Contact},
    {"Name", FieldType::Text, AssetNameLength, FieldCut::Units, FieldGroup::Listing,
     &AssetRecord::Name},
    {"Domain__c", FieldType::Text, 255, FieldCut::Units, FieldGroup::Listing, &AssetRecord::Domain},
    {"CPU__c", FieldType::Text, 255, FieldCut::Units, FieldGroup::Listing, &AssetRecord::CPU},
    {"RAM__c", FieldType::Number, 0, FieldCut::None, FieldGroup::Listing, &AssetRecord::RAM},
    {"Disk__c", FieldType::Number, 0, FieldCut::None, FieldGroup::Listing, &AssetRecord::Disk},
    {"Vendor__c", FieldType::Text, 255, FieldCut::Units, FieldGroup::Listing, &AssetRecord::Vendor},
    {"Model__c", FieldType::Text, 255, FieldCut::Units, FieldGroup::Listing, &AssetRecord::Model},
    {"Serial__c", FieldType::Text, 255, FieldCut::Units, FieldGroup::Listing, &AssetRecord::Serial},
    {"OSName__c", FieldType::Text, 255, FieldCut::Units, FieldGroup::Listing, &AssetRecord::OSName},
    {"OSVersion__c", FieldType::Text, 100, FieldCut::Units, FieldGroup::Listing,
     &AssetRecord::OSVersion},
    {"OSCategory__c", FieldType::Text, 40, FieldCut::Units, FieldGroup::Listing,
     &AssetRecord::OSCategory},
    {"IsServer__c", FieldType::Checkbox, 0, FieldCut::None, FieldGroup::Listing,
     &AssetRecord::IsServer},
    {"Usernames__c", FieldType::Text, 32768, FieldCut::Units, FieldGroup::Listing,
     &AssetRecord::Usernames},
    {"RebootNeeded__c", FieldType::Checkbox, 0, FieldCut::None, FieldGroup::Listing,
     &AssetRecord::RebootNeeded},
    {"InstalledDate__c", FieldType::DateTime, 0, FieldCut::None, FieldGroup::Listing,
     &AssetRecord::InstalledDate},
    {"LastBootTime__c", FieldType::DateTime, 0, FieldCut::None, FieldGroup::Listing,
     &AssetRecord::LastBootTime},
    {"LastReport__c", FieldType::DateTime, 0, FieldCut::None, FieldGroup::Listing,
     &AssetRecord::LastReport},
    {"PublicIP__c", FieldType::Text, 45, FieldCut::AddressList, FieldGroup::Listing,
     &AssetRecord::PublicIP},
    {"VersionAgent__c", FieldType::Text, 40, FieldCut::Units, FieldGroup::Listing,
     &AssetRecord::VersionAgent},
    {"Retired__c", FieldType::Checkbox, 0, FieldCut::None, FieldGroup::Service,
     &AssetRecord::Retired},
    {"RetiredOn__c", FieldType::Date, 0, FieldCut::None, FieldGroup::Service,
     &AssetRecord::RetiredOn},
    {"PreviousAgentIDs__c", FieldType::Text, 255, FieldCut::None, FieldGroup::Serial,
     &AssetRecord::PreviousAgentIDs},
    {"ReplacedBy__c", FieldType::Lookup, 0, FieldCut::None, FieldGroup::Serial,
     &AssetRecord::ReplacedBy},
};

// Whether `id` has the form of a Salesforce Contact Id: 15 or 18 letters and digits, starting
// with the Contact key prefix 003. Contact__c takes nothing else: any other value is refused.
bool isContactID(std::string_view id);

// The field of that name; nullptr for a field the job does not write.
const AssetField* findAssetField(std::string_view name);

// Whether a write of `record` carries the field.
bool carries(const AssetRecord& record, const AssetField& field);

// The field's value in `record`, as the upsert sends it (RetiredOn__c none: null).
larkspur::Value fieldValue(const AssetRecord& record, const AssetField& field);

// `text` cut after `length` UTF-16 units when it is longer; never inside a character (one that
// needs two units and finds only one left is dropped whole).
std::string cutToUnits(std::string_view text, std::size_t length);

// A list of addresses (PublicIP__c) cut to `units` UTF-16 units at a separator (comma,
// semicolon, blank or tab), never inside an address; the separators left at its end go too.
std::string cutAddressList(std::string_view value, std::size_t units);

// Every text of the record cut as its field's table row says: a longer value would have the
// whole record refused with STRING_TOO_LONG. The Ids are never cut: a shorter one would name
// another record.
void cutToFields(AssetRecord& record);

// The record as the upserts send it, bound to no client: its type, the external Id field's name,
// and each field the write carries.
larkspur::SObject toSObject(const AssetRecord& record);

}  // namespace salesforce
