/*
 * Writes a synthetic data file to a stream as one JSON object, section by section. The order of
 * the sections matters: contacts point at account Ids already made, and agents and users at
 * contacts already kept. A single pseudo-random sequence is passed by reference through the
 * helpers, so adding, dropping or reordering one draw changes the data that follows it. Accounts
 * and contacts are written as they are made, while agents are first gathered in memory, because
 * the output nests them under their account.
 */
#include "generator.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "json_writer.hpp"
#include "soql.hpp"

namespace sandbox {
namespace {

// splitmix64: a fixed, portable sequence, so that a data set is the same everywhere.
class Sequence {
 public:
  // Steps the state by a fixed constant and mixes a copy of it. The mixing never feeds back into
  // the state, so the k-th result depends only on the seed and k. The unsigned arithmetic is meant
  // to wrap.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Reduces a draw to the range 0 to n - 1. A bound of zero or less gives 0 without drawing, so
  // the sequence does not move; a caller that indexes a list with the result must rule out an
  // empty list first.
  long Below(long n) {
    return n <= 0 ? 0 : static_cast<long>(Next() % static_cast<std::uint64_t>(n));
  }
  template <typename T, size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[static_cast<size_t>(Below(static_cast<long>(N)))];
  }

 private:
  std::uint64_t state_ = 20240501;
};

constexpr std::array<const char*, 10> kTrades = {
    "Atelier",   "Boulangerie", "Cabinet",    "Menuiserie", "Garage",
    "Pharmacie", "Librairie",   "Transports", "Imprimerie", "Studio"};
constexpr std::array<const char*, 12> kSurnames = {"Martin", "Bernard", "Dubois", "Thomas",
                                                   "Robert", "Richard", "Petit",  "Durand",
                                                   "Leroy",  "Moreau",  "Simon",  "Laurent"};
// Accented letters are spelt as UTF-8 bytes, so they do not depend on the source file's encoding.
// A hex escape swallows any hex digit after it, so a name with a letter from a to f right after an
// accent needs its literal split there.
constexpr std::array<const char*, 12> kFirstNames = {
    "Camille", "Louise",      "Hugo",  "Chlo\xC3\xA9", "L\xC3\xA9o",     "Manon",
    "Jules",   "In\xC3\xA8s", "Lucas", "Emma",         "Rapha\xC3\xABl", "Zo\xC3\xA9"};
struct City {
  const char* name;
  const char* postal_code;
  double latitude;
  double longitude;
};
// Postal codes are text because some start with a zero, such as "06000", which a number would
// lose.
constexpr std::array<City, 8> kCities = {{{"Paris", "75011", 48.8576, 2.3796},
                                          {"Lyon", "69003", 45.7597, 4.8422},
                                          {"Nice", "06000", 43.7031, 7.2661},
                                          {"Nantes", "44000", 47.2184, -1.5536},
                                          {"Lille", "59000", 50.6292, 3.0573},
                                          {"Bordeaux", "33000", 44.8378, -0.5792},
                                          {"Bourg-en-Bresse", "01000", 46.2052, 5.2255},
                                          {"Strasbourg", "67000", 48.5734, 7.7521}}};
// The order matters: WriteAccount reaches these by position, giving the first one to six accounts
// in ten.
constexpr std::array<const char*, 4> kTypes = {"Client", "Institutionnel", "Particulier",
                                               "Prospect"};
constexpr std::array<const char*, 5> kCpus = {
    "Intel(R) Core(TM) i5-10500 CPU @ 3.10GHz", "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz",
    "AMD Ryzen 5 PRO 4650G with Radeon Graphics", "Intel(R) Xeon(R) Silver 4210R CPU @ 2.40GHz",
    "Apple M1"};
constexpr std::array<const char*, 4> kVendors = {"Dell Inc.", "LENOVO", "HP", "ASUSTeK"};

// Pads n to nine digits, so that a six-character prefix gives an 18-character Id: "001GEN" and 1
// make "001GEN000000001AAA". n must lie between 0 and 999999999, since the padding length is an
// unsigned subtraction.
std::string Numbered(const char* prefix, long n) {
  std::string digits = std::to_string(n);
  return prefix + std::string(9 - digits.size(), '0') + digits + "AAA";
}

// Derives an identifier from n alone, without a draw. The 4 and the 8 in the format are the
// version and variant digits of a random UUID, and the last group holds n itself, which keeps the
// results distinct. For n = 1 the result is 5a4d0001-0007-400d-8011-000000000001.
std::string Uuid(long n) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%08lx-%04lx-4%03lx-8%03lx-%012lx", 0x5a4d0000L + n,
                (n * 7) & 0xFFFF, (n * 13) & 0xFFF, (n * 17) & 0xFFF, n);
  return buf;
}

// Draws `count` numbers below the given bounds, in order: a single expression with several
// draws would leave their order to the compiler.
template <size_t N>
std::array<long, N> Draw(Sequence& seq, const std::array<long, N>& bounds) {
  std::array<long, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = seq.Below(bounds[i]);
  return out;
}

// Gives an ISO 8601 time in one of `years` years from `year_from` on, so 2020 and 3 cover 2020 to
// 2022. Days stop at 28 so that every month has them. A reader of the data meets both zone forms,
// "Z" and "+02:00", and times with and without a fraction.
std::string Date(Sequence& seq, int year_from, int years) {
  char buf[160];
  const long fraction = seq.Below(4) == 0 ? seq.Below(1000) : 0;
  const auto d = Draw<6>(seq, {years, 12, 28, 24, 60, 60});
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ldT%02ld:%02ld:%02ld", year_from + d[0], 1 + d[1],
                1 + d[2], d[3], d[4], d[5]);
  std::string text = buf;
  // The fraction is not padded: a draw of 7 gives ".7", seven tenths of a second, and not ".007".
  // A draw of 0 leaves the fraction out.
  if (fraction) text += "." + std::to_string(fraction);
  text += seq.Below(2) ? "Z" : "+02:00";
  return text;
}

struct ContactRef {
  std::string id;
  std::string first;
  std::string last;
  std::string email;
};

// Writes one account object; `i` counts from zero and fixes the type, the number in the name and
// the website, while the sequence supplies the rest.
void WriteAccount(JsonWriter& w, Sequence& seq, long i, const std::string& id,
                  const std::string& parent) {
  const std::string name =
      std::string(seq.Pick(kTrades)) + " " + seq.Pick(kSurnames) + " " + std::to_string(i + 1);
  w.BeginObject();
  w.Key("Id").String(id);
  w.Key("Name").String(name);
  // The last digit of i picks the type: 0 to 5 give kTypes[0], 6, 7 and 8 give kTypes[1] to
  // kTypes[3], and 9 gives a type outside the table.
  w.Key("Type").String(i % 10 == 9 ? "Fournisseur"
                                   : kTypes[static_cast<size_t>(i % 10 < 6 ? 0 : i % 10 - 5)]);
  w.Key("BillingAddress");
  if (seq.Below(15) == 0) {
    w.Null();
  } else {
    const City& city = seq.Pick(kCities);
    w.BeginObject();
    w.Key("city").String(city.name);
    w.Key("country").String("France");
    w.Key("geocodeAccuracy").Null();
    w.Key("latitude").Raw(JavaDouble(city.latitude));
    w.Key("longitude").Raw(JavaDouble(city.longitude));
    w.Key("postalCode").String(city.postal_code);
    w.Key("state").Null();
    const long number = 1 + seq.Below(120);
    w.Key("street").String(std::to_string(number) + " rue " + seq.Pick(kSurnames));
    w.EndObject();
  }
  // Nine digits with no leading zero. The number is drawn before the test for null, and the VAT
  // number ends with it, so the two fields agree or are both null.
  const long siren = 100000000 + seq.Below(900000000);
  if (seq.Below(12) == 0) {
    w.Key("Siren__c").Null();
    w.Key("VATNumber__c").Null();
  } else {
    w.Key("Siren__c").Int(siren);
    w.Key("VATNumber__c").String("FR" + std::to_string(10 + seq.Below(90)) + std::to_string(siren));
  }
  const auto phone = Draw<4>(seq, {90, 90, 90, 90});
  w.Key("Phone").String("+33 1 " + std::to_string(10 + phone[0]) + " " +
                        std::to_string(10 + phone[1]) + " " + std::to_string(10 + phone[2]) + " " +
                        std::to_string(10 + phone[3]));
  w.Key("Website").String("https://www.example-" + std::to_string(i + 1) + ".fr");
  // An empty parent becomes null and not an empty string.
  w.Key("ParentId").OptString(parent.empty() ? std::nullopt : std::optional<std::string>(parent));
  w.Key("Relation__c").String(seq.Below(2) ? "Directe" : "Revendeur");
  w.EndObject();
}

// A serial number of 256 characters, one over what Serial__c takes.
std::string Overlong(std::string serial) {
  // Keeps the drawn serial as a prefix and fills up without drawing, so the values after it are
  // unchanged. Each added digit is its own zero-based position modulo 10: after the nine
  // characters of "SN1234567" and the dash, the filling starts with 0 at position 10.
  serial += '-';
  while (serial.size() < 256) serial += static_cast<char>('0' + serial.size() % 10);
  return serial;
}

// Returns one agent as JSON text. `n` counts from zero and yields both the Id and the host name;
// an empty `user` is written as an empty id_users and leaves the second user name out.
std::string AgentJson(Sequence& seq, long n, const std::string& org, const std::string& user,
                      bool overlong) {
  JsonWriter w;
  // About one machine in eight is a server. The flag is drawn once and reused below, so that host
  // name, cores, model and operating system tell the same story.
  const bool server = seq.Below(8) == 0;
  w.BeginObject();
  w.Key("id").String(Uuid(n + 1));
  w.Key("id_organization").String(org);
  w.Key("id_users").String(user);
  w.Key("id_inventory_label").Int(seq.Below(4));
  w.Key("data").BeginObject();
  w.Key("hostname").String((server ? "SRV-" : "PC-") + std::to_string(n + 1));
  w.Key("domain").String(seq.Below(3) ? "CORP.LOCAL" : "WORKGROUP");
  w.Key("cpu").BeginArray().BeginObject();
  w.Key("model").String(seq.Pick(kCpus));
  w.Key("frequency").Int(2400 + seq.Below(1200));
  // Only workstations draw their core counts, and the two draws are independent: 8 physical cores
  // may come with 8, 12 or 16 logical ones.
  w.Key("physical_cores").Int(server ? 16 : 4 + 2 * seq.Below(3));
  w.Key("logical_cores").Int(server ? 32 : 8 + 4 * seq.Below(3));
  w.EndObject().EndArray();
  w.Key("ram").BeginArray();
  // The count, 1 to 4 modules, is drawn once in the initialiser; in the condition it would be
  // drawn again on each pass.
  for (long r = 0, count = 1 + seq.Below(4); r < count; ++r) {
    w.BeginObject().Key("vendor").String("Samsung").Key("model").String("M471A1K43DB1-CWE");
    w.Key("serial").String(std::to_string(40000000 + seq.Below(9999999)));
    w.Key("frequency").Int(3200).Key("capacity").Int(8589934592LL).EndObject();
  }
  w.EndArray();
  w.Key("video_controller").BeginArray().BeginObject();
  w.Key("status").String("OK").Key("description").String("Intel(R) UHD Graphics 630");
  w.Key("driver_version").String("27.20.100.9316").Key("driver_date").String(Date(seq, 2020, 3));
  w.EndObject().EndArray();
  w.Key("disk").BeginArray().BeginObject();
  // The LL suffix keeps the product in 64 bits where long has only 32.
  w.Key("status").String("OK").Key("capacity").Int(256060514304LL * (1 + seq.Below(4)));
  w.Key("model").String("KXG60ZNV256G NVMe KIOXIA 256GB");
  w.Key("serial")
      .String("8CE0_" + std::to_string(seq.Below(999999)))
      .Key("partitions_count")
      .Int(3);
  w.EndObject().EndArray();
  w.Key("vendor").String(seq.Pick(kVendors));
  w.Key("model").String(server ? "PowerEdge T340" : "OptiPlex 7080");
  const std::string serial = "SN" + std::to_string(1000000 + seq.Below(8999999));
  w.Key("serial").String(overlong ? Overlong(serial) : serial);
  w.Key("networks").BeginArray().BeginObject();
  w.Key("enable").Bool(true).Key("model").String("Intel(R) Ethernet Connection I219-LM");
  w.Key("mac").String("3C:52:82:" + std::to_string(10 + seq.Below(89)) + ":4A:1F");
  w.Key("ips").BeginArray().String("192.168.1." + std::to_string(2 + seq.Below(250))).EndArray();
  w.Key("dns").BeginArray().String("192.168.1.1").EndArray();
  w.Key("dhcp").String("192.168.1.1");
  w.Key("gateway").BeginArray().String("192.168.1.1").EndArray();
  w.EndObject().EndArray();
  w.Key("os_name").String(server ? "Microsoft Windows Server 2019 Standard"
                                 : "Microsoft Windows 10 Pro");
  w.Key("os_version").String(server ? "10.0.17763" : "10.0.19045");
  w.Key("os_category").String(server ? "Server" : "Workstation");
  w.Key("is_server").Bool(server);
  w.Key("antivirus").BeginArray().BeginObject();
  w.Key("name")
      .String("Windows Defender")
      .Key("enable")
      .Bool(true)
      .Key("up_to_date")
      .Bool(seq.Below(5) != 0);
  w.EndObject().EndArray();
  w.Key("anydesk").Int(100000000 + seq.Below(899999999));
  w.Key("usernames").BeginArray().String("Administrateur");
  if (!user.empty()) w.String("utilisateur" + std::to_string(n + 1));
  w.EndArray();
  w.Key("updates").BeginArray().BeginObject();
  w.Key("category")
      .String("Security Update")
      .Key("hotfix_id")
      .String("KB50" + std::to_string(10000 + seq.Below(89999)));
  w.Key("installed_date").String(Date(seq, 2023, 2));
  w.EndObject().EndArray();
  w.Key("reboot_needed").Bool(seq.Below(4) == 0);
  // Some machines report the Windows zero date, which lies before what Salesforce keeps.
  w.Key("installed_date").String(seq.Below(20) == 0 ? "1601-01-01T00:00:00Z" : Date(seq, 2019, 4));
  w.Key("last_boot_time").String(Date(seq, 2024, 1));
  w.Key("last_report").String(Date(seq, 2024, 1));
  w.Key("timezone").String("Romance Standard Time");
  w.Key("public_ip").String("203.0.113." + std::to_string(1 + seq.Below(254)));
  w.Key("version_agent").String("2.4." + std::to_string(seq.Below(10)));
  w.EndObject();
  w.Key("alive").Bool(seq.Below(6) != 0);
  w.EndObject();
  return w.Take();
}

// Gives the user the contact's own Id, the same value that an agent's id_users carries when it
// names a contact.
std::string UserJson(Sequence& seq, const ContactRef& c, const std::string& org) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(c.id).Key("id_organization").String(org).Key("id_inventory_agent").String("");
  w.Key("id_role").Int(1 + seq.Below(3)).Key("id_user_type").Int(1);
  w.Key("enable").Bool(seq.Below(5) != 0);
  w.Key("email").String(c.email).Key("firstname").String(c.first).Key("lastname").String(c.last);
  w.Key("phone_number").String("").Key("mobile_number").String("").Key("fax_number").String("");
  w.Key("function").String("").Key("service").String("").Key("reset_token").String("");
  w.Key("role_name").String("").Key("avatar").Null();
  w.EndObject();
  return w.Take();
}

}  // namespace

void GenerateData(long accounts, long agents, long contacts, std::FILE* out, long overlong) {
  // Every step-th agent is over-long, up to `overlong` of them.
  const long step = overlong > 0 ? std::max(1L, agents / overlong) : 0;
  Sequence seq;
  auto put = [out](const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); };
  put("{\"credentials\":{\"rmm\":{\"email\":\"sync@brindle.example\",\"password\":\"rmm-pass\"},"
      "\"salesforce\":{\"username\":\"integration@brindle.example\",\"password\":\"sf-pass\","
      "\"security_token\":\"TOKEN123\"},\"teams\":{\"secret\":\"teams-secret\"}},\n\"accounts\":[");
  // The position in this list is the account's number, and by_account and agents_of below are
  // indexed the same way.
  std::vector<std::string> ids;
  for (long i = 0; i < accounts; ++i) {
    ids.push_back(Numbered("001GEN", i + 1));
    // Every seventh account belongs to a group whose head is the account before it.
    const std::string parent = (i % 7 == 6) ? ids[static_cast<size_t>(i - 1)] : "";
    JsonWriter w;
    WriteAccount(w, seq, i, ids.back(), parent);
    put((i ? ",\n" : "\n") + w.str());
  }
  put("],\n\"contacts\":[");
  std::vector<std::vector<ContactRef>> by_account(static_cast<size_t>(accounts));
  // Without accounts there is no Id to point at: Below(0) would give 0 and index an empty list.
  for (long j = 0; j < contacts && accounts > 0; ++j) {
    const long account = seq.Below(accounts);
    ContactRef c{Numbered("003GEN", j + 1), seq.Pick(kFirstNames), seq.Pick(kSurnames), ""};
    c.email = "contact" + std::to_string(j + 1) + "@example-" + std::to_string(account + 1) + ".fr";
    // One draw in 0 to 39 settles the odd cases: 0 gives a null email, 1 a blank one, and 0 to 3
    // the deactivated status. Shapes 2 and 3 are therefore deactivated contacts with a normal
    // email.
    const long shape = seq.Below(40);
    JsonWriter w;
    w.BeginObject();
    w.Key("Id").String(c.id).Key("AccountId").String(ids[static_cast<size_t>(account)]);
    w.Key("FirstName").String(c.first).Key("LastName").String(c.last);
    w.Key("Email");
    if (shape == 0) {
      w.Null();
    } else {
      w.String(shape == 1 ? " " : c.email);
    }
    w.Key("Phone").String("+33 4 72 00 " + std::to_string(10 + seq.Below(90)) + " 00");
    w.Key("MobilePhone").String("+33 6 12 " + std::to_string(10 + seq.Below(90)) + " 34 56");
    w.Key("Fax").Null().Key("Title").String(seq.Below(2) ? "G\xC3\xA9rant" : "Comptable");
    w.Key("Department").String(seq.Below(2) ? "Direction" : "Administration");
    w.Key("Statut_du_contact__c").String(shape < 4 ? std::string(kDeactivatedStatus) : "Actif");
    w.EndObject();
    put((j ? ",\n" : "\n") + w.str());
    // Contacts with a null or blank email are left out here, so they become neither RMM users nor
    // the user of an agent.
    if (shape > 1) by_account[static_cast<size_t>(account)].push_back(c);
  }
  put("],\n\"organizations\":{");
  std::vector<std::vector<std::string>> agents_of(static_cast<size_t>(accounts));
  for (long k = 0; k < agents && accounts > 0; ++k) {
    const long account = seq.Below(accounts);
    const auto& people = by_account[static_cast<size_t>(account)];
    // 0 to 6 picks one of the account's kept contacts, 7 an unknown user, and 8 or 9 nobody. An
    // account without kept contacts also leaves the user empty for 0 to 6.
    const long who = seq.Below(10);
    std::string user;
    if (who < 7 && !people.empty()) {
      user = people[static_cast<size_t>(seq.Below(static_cast<long>(people.size())))].id;
    } else if (who == 7) {
      user = "rmm-user-" + std::to_string(k + 1);  // an RMM user who is no Salesforce contact
    }
    // With 1000 agents and 10 over-long ones, step is 100 and k = 99, 199 and so on to 999 are
    // chosen. With 19 agents step is 1, and the test on k / step stops after the first ten. The
    // check on step comes first because a step of 0 cannot divide.
    agents_of[static_cast<size_t>(account)].push_back(
        AgentJson(seq, k, ids[static_cast<size_t>(account)], user,
                  step > 0 && k % step == step - 1 && k / step < overlong));
  }
  bool first = true;
  for (long i = 0; i < accounts; ++i) {
    const auto& people = by_account[static_cast<size_t>(i)];
    const auto& list = agents_of[static_cast<size_t>(i)];
    // An account with neither agents nor kept contacts gets no entry. The comma therefore depends
    // on `first` and not on i, as account 0 may be skipped.
    if (list.empty() && people.empty()) continue;
    std::string text = (first ? "\n" : ",\n");
    first = false;
    JsonWriter key;
    key.String(ids[static_cast<size_t>(i)]);
    text += key.str() + ":{\"agents\":[";
    for (size_t a = 0; a < list.size(); ++a) text += (a ? "," : "") + list[a];
    text += "],\"users\":[";
    bool first_user = true;
    // The step of 3 starts at 0, so any kept contact at all gives at least one user; four contacts
    // give users 0 and 3. An agent may thus name a contact who is not in this list.
    for (size_t p = 0; p < people.size(); p += 3) {  // a third of the contacts are RMM users
      text += (first_user ? "" : ",") + UserJson(seq, people[p], ids[static_cast<size_t>(i)]);
      first_user = false;
    }
    text += "]}";
    put(text);
  }
  put("},\n\"faults\":[]}\n");
}

}  // namespace sandbox
