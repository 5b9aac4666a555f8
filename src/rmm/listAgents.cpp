#include "rmm/listAgents.hpp"

#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

namespace {

std::string pathOf(std::string_view orgID) {
  return "inventory/agents/" + platform::url::EscapePathSegment(orgID);
}

}  // namespace

std::map<std::string, Agent> ListAgentsByOrgID(std::string_view orgID) {
  return listByOrgID<Agent>("agents", orgID, pathOf(orgID));
}

tl::expected<std::map<std::string, Agent>, listingFailure> TryListAgentsByOrgID(
    std::string_view orgID) {
  return tryListByOrgID<Agent>("agents", orgID, pathOf(orgID));
}

tl::expected<decodedListing<Agent>, listingFailure> ReadAgentsByOrgID(std::string_view orgID) {
  return readListByOrgID<Agent>("agents", orgID, pathOf(orgID));
}

}  // namespace rmm
