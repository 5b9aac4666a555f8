/*
 * Fetches one organisation's agents through the common listing reader, with the ID escaped so that
 * it stays a single path segment.
 */
#include "rmm/listAgents.hpp"

#include "platform/url.hpp"

namespace rmm {

tl::expected<DecodedListing<Agent>, ListingFailure> ListAgentsByOrgID(const Client& client,
                                                                      std::string_view orgID) {
  return readListByOrgID<Agent>(client, "agents", orgID,
                                "inventory/agents/" + platform::url::EscapePathSegment(orgID));
}

}  // namespace rmm
