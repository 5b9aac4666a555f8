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
  auto table = TryListUsersByOrgID(orgID);
  if (!table) {
    platform::Log().Fatal(table.error().What, table.error().OrgID, table.error().Err);
    return {};
  }
  return std::move(*table);
}

tl::expected<std::map<std::string, User>, listingFailure> TryListUsersByOrgID(
    std::string_view orgID) {
  const std::string path = pathOf(orgID);
  auto listing = readListByOrgID<User>("users", orgID, path);
  if (!listing) return tl::make_unexpected(std::move(listing.error()));
  // Read as "no users", such an answer would have every contact written as a new user, enabled
  // with role 2: a disabled user enabled again, roles reset.
  if (listing->undecoded) {
    return tl::make_unexpected(
        listingFailure{"users", std::string(orgID), notAList("users", path, *listing->undecoded)});
  }
  return std::move(listing->table);
}

}  // namespace rmm
