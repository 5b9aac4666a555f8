/*
 * Plain value structs whose static JsonFields tuples tie each JSON key to the member it fills, so
 * one list serves both directions: platform::json::Decode fills records from the server's listings
 * and platform::json::Encode turns them into request bodies. An Agent embeds a Report, which
 * gathers the hardware, network, antivirus and update lists, while an Organization can hold tables
 * of User and Agent. Listed records are keyed by their ID and a write puts that same ID in its
 * path, so it has to be set before a record is posted. Changing a key, a type or the order of a
 * tuple changes the body sent.
 */
#pragma once

// The records that travel between the job and the RMM server, with their JSON keys. Fields are
// in the order the server receives them; a field the job never fills keeps its zero value, and
// absent byte strings, lists and tables (nullopt) are written as null.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/datetime.hpp"
#include "platform/json/json.hpp"

namespace rmm {

namespace json = platform::json;
using platform::DateTime;

// Body of the login call.
struct LoginForm {
  std::string Email;
  std::string Password;

  // Static because it names members, not values: the tuple can be asked for without an object. A
  // member left out of the tuple still compiles but is neither sent nor read.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("email", &LoginForm::Email),
                           json::F("password", &LoginForm::Password));
  }
};

// Answer of the login call.
struct LoginResponse {
  // Once handed to Client, this becomes the X-Connect-Token header of the session's calls.
  std::string Token;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("token", &LoginResponse::Token));
  }
};

struct CPU {
  std::string Model;
  // Sixteen signed bits end at 32767, so the unit has to keep values below that: 3600 fits,
  // 3600000 does not.
  std::int16_t Frequency = 0;
  std::int16_t PhysicalCores = 0;
  std::int16_t LogicalCores = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("model", &CPU::Model), json::F("frequency", &CPU::Frequency),
                           json::F("physical_cores", &CPU::PhysicalCores),
                           json::F("logical_cores", &CPU::LogicalCores));
  }
};

struct RAM {
  std::string Vendor;
  std::string Model;
  std::string Serial;
  std::int16_t Frequency = 0;
  // Needs 64 bits if counted in bytes: 16 GiB is 17179869184, far beyond the 32-bit limit of
  // 2147483647.
  std::int64_t Capacity = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("vendor", &RAM::Vendor), json::F("model", &RAM::Model),
                           json::F("serial", &RAM::Serial), json::F("frequency", &RAM::Frequency),
                           json::F("capacity", &RAM::Capacity));
  }
};

struct VideoController {
  std::string Status;
  std::string Description;
  std::string DriverVersion;
  DateTime DriverDate;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("status", &VideoController::Status),
                           json::F("description", &VideoController::Description),
                           json::F("driver_version", &VideoController::DriverVersion),
                           json::F("driver_date", &VideoController::DriverDate));
  }
};

struct Disk {
  std::string Status;
  std::int64_t Capacity = 0;
  std::string Model;
  std::string Serial;
  // Travels as "partitions_count", so a search for the member name does not find the key.
  std::int32_t PartsCount = 0;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("status", &Disk::Status), json::F("capacity", &Disk::Capacity),
                           json::F("model", &Disk::Model), json::F("serial", &Disk::Serial),
                           json::F("partitions_count", &Disk::PartsCount));
  }
};

struct Nic {
  bool Enable = false;
  std::string Model;
  std::string Mac;
  // An absent list and an empty one are different states: nullopt is written as null, an empty
  // vector is a list with nothing in it. Code that fills or reads these members has to treat them
  // apart.
  std::optional<std::vector<std::string>> IPs;
  std::optional<std::vector<std::string>> DNS;
  // Text, unlike the bool Enable above, so true or false does not fit here without conversion.
  std::string DHCP;
  std::optional<std::vector<std::string>> Gateway;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("enable", &Nic::Enable), json::F("model", &Nic::Model),
                           json::F("mac", &Nic::Mac), json::F("ips", &Nic::IPs),
                           json::F("dns", &Nic::DNS), json::F("dhcp", &Nic::DHCP),
                           json::F("gateway", &Nic::Gateway));
  }
};

struct Av {
  std::string Name;
  // Both flags start as false, so a product for which they were never filled looks disabled and
  // out of date rather than unknown.
  bool Enable = false;
  bool UpToDate = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("name", &Av::Name), json::F("enable", &Av::Enable),
                           json::F("up_to_date", &Av::UpToDate));
  }
};

struct Update {
  std::string Category;
  std::string HotFixID;
  DateTime InstalledDate;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("category", &Update::Category),
                           json::F("hotfix_id", &Update::HotFixID),
                           json::F("installed_date", &Update::InstalledDate));
  }
};

// The inventory report of one device.
struct Report {
  std::string Hostname;
  std::string Domain;
  std::optional<std::vector<CPU>> CPUs;
  std::optional<std::vector<RAM>> RAMs;
  std::optional<std::vector<VideoController>> VideoControllers;
  std::optional<std::vector<Disk>> Disks;
  std::string Vendor;
  std::string Model;
  // Input of serial matching: matchSerials hands decideSerials a table from agent ID to this
  // value, so changing how it is filled or formatted can change which computers are taken for
  // re-imaged ones.
  std::string Serial;
  std::optional<std::vector<Nic>> Networks;
  std::string OSName;
  std::string OSVersion;
  std::string OSCategory;
  bool IsServer = false;
  std::optional<std::vector<Av>> Antivirus;
  // Zero is the default, so 0 does not show whether a number was ever filled in.
  std::int32_t Anydesk = 0;
  std::optional<std::vector<std::string>> Usernames;
  std::optional<std::vector<Update>> Updates;
  bool RebootNeeded = false;
  DateTime InstalledDate;
  DateTime LastBootTime;
  DateTime LastReport;
  std::string Timezone;
  std::string PublicIP;
  std::string VersionAgent;

  // Keys do not follow the member names: CPUs, RAMs and Disks travel under the singular "cpu",
  // "ram" and "disk", while Networks keeps its plural. Renaming a member leaves the JSON alone;
  // editing the string changes it.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("hostname", &Report::Hostname), json::F("domain", &Report::Domain),
        json::F("cpu", &Report::CPUs), json::F("ram", &Report::RAMs),
        json::F("video_controller", &Report::VideoControllers), json::F("disk", &Report::Disks),
        json::F("vendor", &Report::Vendor), json::F("model", &Report::Model),
        json::F("serial", &Report::Serial), json::F("networks", &Report::Networks),
        json::F("os_name", &Report::OSName), json::F("os_version", &Report::OSVersion),
        json::F("os_category", &Report::OSCategory), json::F("is_server", &Report::IsServer),
        json::F("antivirus", &Report::Antivirus), json::F("anydesk", &Report::Anydesk),
        json::F("usernames", &Report::Usernames), json::F("updates", &Report::Updates),
        json::F("reboot_needed", &Report::RebootNeeded),
        json::F("installed_date", &Report::InstalledDate),
        json::F("last_boot_time", &Report::LastBootTime),
        json::F("last_report", &Report::LastReport), json::F("timezone", &Report::Timezone),
        json::F("public_ip", &Report::PublicIP), json::F("version_agent", &Report::VersionAgent));
  }
};

// One inventory agent, that is one managed device. "id_users" holds one user Id.
struct Agent {
  // Key of the table readListByOrgID builds. Rows are assigned, not inserted, so when a listing
  // repeats an ID the last record wins: two entries "a1" leave one row.
  std::string ID;
  std::string OrgID;
  // The account loop builds its user-to-agent table from this. If agents "a1" and "a2" both name
  // user "u1", the walk in ID order leaves "u1" with "a2".
  std::string UserID;
  std::int32_t LabelID = 0;
  Report Data;
  bool Alive = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(json::F("id", &Agent::ID), json::F("id_organization", &Agent::OrgID),
                           json::F("id_users", &Agent::UserID),
                           json::F("id_inventory_label", &Agent::LabelID),
                           json::F("data", &Agent::Data), json::F("alive", &Agent::Alive));
  }
};

// One person of an organisation.
struct User {
  // Equals the Salesforce contact Id: writeUsers looks each contact up in the listed users by it.
  std::string ID;
  std::string OrgID;
  std::string AgentID;
  // A contact new to the RMM is given role 2, while one already listed keeps its listed role. A
  // write sends the whole record, so a role not carried over would be reset.
  std::int32_t RoleID = 0;
  std::int16_t TypeID = 0;
  // Carried over from the listing for a known user. The default is false, so a record built
  // without setting it would be written as disabled.
  bool Enable = false;
  std::string Email;
  std::string Firstname;
  std::string Lastname;
  std::string Phone;
  std::string Mobile;
  std::string Fax;
  std::string Function;
  std::string Service;
  std::string ResetToken;
  std::string RoleName;
  std::optional<json::Bytes> Avatar;

  // This tuple also decides what holdsAlready compares. A key added here joins the comparison, and
  // with WRITE_CHANGES_ONLY a listed user whose new member differs from the one about to be sent
  // is written again.
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &User::ID), json::F("id_organization", &User::OrgID),
        json::F("id_inventory_agent", &User::AgentID), json::F("id_role", &User::RoleID),
        json::F("id_user_type", &User::TypeID), json::F("enable", &User::Enable),
        json::F("email", &User::Email), json::F("firstname", &User::Firstname),
        json::F("lastname", &User::Lastname), json::F("phone_number", &User::Phone),
        json::F("mobile_number", &User::Mobile), json::F("fax_number", &User::Fax),
        json::F("function", &User::Function), json::F("service", &User::Service),
        json::F("reset_token", &User::ResetToken), json::F("role_name", &User::RoleName),
        json::F("avatar", &User::Avatar));
  }
};

// One RMM organisation. Users and Agents have no key of their own and travel under their field
// names.
struct Organization {
  std::string ID;
  std::string OrgID;
  std::string RmmToken;
  std::string Name;
  std::string Address;
  // A number cannot keep leading zeros: "01000" is held as 1000, so code that shows it has to pad
  // it again.
  std::int32_t PostalCode = 0;
  std::string City;
  std::int64_t Siren = 0;
  std::string TVA;
  std::string Phone;
  std::string Web;
  std::optional<json::Bytes> Logo;
  // The three counts are separate members and nothing here derives one from the others; whoever
  // fills them has to keep them in step.
  std::int64_t AgentCount = 0;
  std::int64_t AgentCountServer = 0;
  std::int64_t AgentCountWorkstation = 0;
  // postRecord encodes the whole struct, so tables set here are sent with the organisation, each
  // user and agent included.
  std::optional<std::map<std::string, User>> Users;
  std::optional<std::map<std::string, Agent>> Agents;

  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::F("id", &Organization::ID), json::F("id_organization", &Organization::OrgID),
        json::F("rmm_token", &Organization::RmmToken), json::F("name", &Organization::Name),
        json::F("address", &Organization::Address),
        json::F("postal_code", &Organization::PostalCode), json::F("city", &Organization::City),
        json::F("siren_number", &Organization::Siren), json::F("tva_number", &Organization::TVA),
        json::F("phone", &Organization::Phone), json::F("web_site", &Organization::Web),
        json::F("logo", &Organization::Logo), json::F("agent_count", &Organization::AgentCount),
        json::F("agent_count_server", &Organization::AgentCountServer),
        json::F("agent_count_workstation", &Organization::AgentCountWorkstation),
        json::F("Users", &Organization::Users), json::F("Agents", &Organization::Agents));
  }
};

}  // namespace rmm
