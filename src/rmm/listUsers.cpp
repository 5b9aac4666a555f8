#include "rmm/listUsers.hpp"

#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

std::map<std::string, User> ListUsersByOrgID(std::string_view orgID) {
  return listByOrgID<User>("users", orgID,
                           "users/detail?org_id=" + platform::url::EscapeQueryValue(orgID));
}

}  // namespace rmm
