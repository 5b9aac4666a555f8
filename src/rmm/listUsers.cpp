#include "rmm/listUsers.hpp"

#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

namespace {

std::string pathOf(std::string_view orgID) {
  return "users/detail?org_id=" + platform::url::EscapeQueryValue(orgID);
}

}  // namespace

std::map<std::string, User> ListUsersByOrgID(std::string_view orgID) {
  return listByOrgID<User>("users", orgID, pathOf(orgID));
}

tl::expected<std::map<std::string, User>, listingFailure> TryListUsersByOrgID(
    std::string_view orgID) {
  return tryListByOrgID<User>("users", orgID, pathOf(orgID));
}

}  // namespace rmm
