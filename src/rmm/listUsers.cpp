#include "rmm/listUsers.hpp"

#include <vector>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

std::map<std::string, User> ListUsersByOrgID(std::string_view orgID) {
  auto res = request("GET", "users/detail?org_id=" + platform::url::EscapeQueryValue(orgID), "");
  if (res.Err) platform::Log().Fatal("users", orgID, *res.Err);

  // The decoding error is not examined: whatever was decoded is used.
  std::vector<User> users;
  (void)platform::json::Decode(res.Body, users);
  std::map<std::string, User> table;
  for (auto& user : users) table[user.ID] = std::move(user);
  return table;
}

}  // namespace rmm
