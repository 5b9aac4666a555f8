#include "rmm/listAgents.hpp"

#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

std::map<std::string, Agent> ListAgentsByOrgID(std::string_view orgID) {
  auto res = request("GET", "inventory/agents/" + platform::url::EscapePathSegment(orgID), "");
  if (res.Err) platform::Log().Fatal("agents", orgID, *res.Err);

  // The decoding error is not examined: whatever was decoded is used.
  std::vector<Agent> agents;
  (void)platform::json::Decode(res.Body, agents);
  // A large answer is not kept beside the table built from it.
  std::string().swap(res.Body);
  std::map<std::string, Agent> table;
  for (auto& agent : agents) table[agent.ID] = std::move(agent);
  return table;
}

}  // namespace rmm
