#include "rmm/listAgents.hpp"

#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

std::map<std::string, Agent> ListAgentsByOrgID(std::string_view orgID) {
  return listByOrgID<Agent>("agents", orgID,
                            "inventory/agents/" + platform::url::EscapePathSegment(orgID));
}

}  // namespace rmm
