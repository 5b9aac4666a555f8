#pragma once

// Computers known again by their serial number (MATCH_BY_SERIAL), decided per account from what
// its organisation lists and the account's records as the org holds them: a re-imaged computer
// (a new agent Id, no record yet) takes over its former record, and a record whose agent is no
// longer listed is linked to the record of the agent that replaced it. Serials never match across
// accounts, and an ambiguous serial decides nothing.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "salesforce/heldAssets.hpp"

namespace brindlesync {

// A record that a re-imaged computer's new agent takes over.
struct Adoption {
  std::string recordID;     // the record's Salesforce Id
  std::string formerAgent;  // its ExternalID__c until now
  std::string newAgent;     // the agent listed now
  std::string serial;       // as listed
  std::string previous;     // PreviousAgentIDs__c to write: the former Id in front
};

// A record whose agent is gone, and the record of the agent that replaced it.
struct SerialLink {
  std::string formerAgent;      // the record's ExternalID__c
  std::string successorRecord;  // the Salesforce Id of the successor's record
};

// A serial that more than one listed agent, or more than one record, holds.
struct DuplicateSerial {
  std::string serial;
  std::vector<std::string> ids;  // the agent Ids (listed, or of the candidate records)
};

struct SerialDecisions {
  std::vector<Adoption> adoptions;
  std::vector<SerialLink> links;
  std::vector<DuplicateSerial> duplicates;
};

// Most characters PreviousAgentIDs__c holds.
inline constexpr std::size_t kPreviousAgentIDsLength = 255;

// `former` in front of the list `previous` (Ids separated by ";"), the oldest dropped while the
// whole would be longer than the field.
std::string previousAgentIDs(std::string_view former, std::string_view previous);

// The decisions for the account `accountID`: `listed` maps each agent Id the organisation lists
// to its serial as listed; `held` holds the records read (the account's, or every account's).
SerialDecisions decideSerials(std::string_view accountID,
                              const std::map<std::string, std::string>& listed,
                              const salesforce::HeldAssets& held);

}  // namespace brindlesync
