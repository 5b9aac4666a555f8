/*
 * Pairs computers across a change of agent Id by their serial, for one account, and returns
 * decisions without writing anything. decideSerials indexes the listed agents, then the records of
 * agents no longer listed, both under the normalised serial, so that a match is one lookup. A pair
 * becomes an adoption when the listed agent has no record in `held`, and can only become a link
 * when it has one.
 */
#include "run/serialMatch.hpp"

#include <set>
#include <utility>

#include "salesforce/serials.hpp"

namespace brindlesync {

namespace {

bool sameAccount(std::string_view a, std::string_view b) {
  // An 18-character Salesforce Id is the 15-character one plus a checksum suffix, so comparing 15
  // matches either form; an empty Id matches nothing.
  return !a.empty() && !b.empty() && a.substr(0, 15) == b.substr(0, 15);
}

}  // namespace

std::string previousAgentIDs(std::string_view former, std::string_view previous) {
  std::string out(former);
  if (!previous.empty()) out += ";" + std::string(previous);
  // Three Ids of 100 characters make 302 with their separators; cutting at the last separator
  // leaves 201, which fits.
  while (out.size() > kPreviousAgentIDsLength) {
    const std::size_t last = out.rfind(';');
    if (last == std::string::npos) return out.substr(0, kPreviousAgentIDsLength);
    out.resize(last);
  }
  return out;
}

SerialDecisions decideSerials(std::string_view accountID,
                              const std::map<std::string, std::string>& listed,
                              const salesforce::HeldAssets& held) {
  // Real serial -> the agents listed with it, and the records of gone agents holding it.
  std::map<std::string, std::vector<std::string>> agents;
  std::map<std::string, std::string> shown;  // real serial -> as listed
  for (const auto& [id, serial] : listed) {
    const std::string key = salesforce::normalisedSerial(serial);
    if (!salesforce::realSerial(key)) continue;
    agents[key].push_back(id);
    // For a serial listed twice, emplace keeps the spelling of the lowest agent Id, as `listed` is
    // sorted by Id.
    shown.emplace(key, serial);
  }
  std::map<std::string, std::vector<const salesforce::HeldAsset*>> gone;
  for (const auto& [id, asset] : held) {
    // An excluded record is neither re-keyed nor linked.
    if (!sameAccount(asset.record.Account, accountID) || listed.count(id) || asset.excluded) {
      continue;
    }
    const std::string key = salesforce::normalisedSerial(asset.record.Serial);
    if (salesforce::realSerial(key) && !asset.id.empty()) gone[key].push_back(&asset);
  }
  SerialDecisions out;
  for (const auto& [key, ids] : agents) {
    // Reported even when no gone record holds the serial.
    if (ids.size() > 1) {
      out.duplicates.push_back({shown[key], ids});
      continue;
    }
    auto candidates = gone.find(key);
    if (candidates == gone.end()) continue;
    if (candidates->second.size() > 1) {
      DuplicateSerial d{shown[key], {}};
      for (const salesforce::HeldAsset* c : candidates->second)
        d.ids.push_back(c->record.ExternalID);
      out.duplicates.push_back(std::move(d));
      continue;
    }
    // Exactly one agent and one gone record are left here, so front() is unambiguous on both
    // sides.
    const salesforce::HeldAsset& former = *candidates->second.front();
    const std::string& agent = ids.front();
    auto own = held.find(agent);
    if (own == held.end()) {
      out.adoptions.push_back(
          {former.id, former.record.ExternalID, agent, shown[key],
           previousAgentIDs(former.record.ExternalID, former.record.PreviousAgentIDs)});
    } else if (!own->second.id.empty() && !former.record.ReplacedBy) {
      // The link is set once and kept.
      out.links.push_back({former.record.ExternalID, own->second.id});
    }
  }
  return out;
}

}  // namespace brindlesync
