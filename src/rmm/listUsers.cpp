#include "rmm/listUsers.hpp"

#include "platform/url.hpp"

namespace rmm {

tl::expected<std::map<std::string, User>, ListingFailure> ListUsersByOrgID(const Client& client,
                                                                           std::string_view orgID) {
  const std::string path = "users/detail?org_id=" + platform::url::EscapeQueryValue(orgID);
  auto listing = readListByOrgID<User>(client, "users", orgID, path);
  if (!listing) return tl::make_unexpected(std::move(listing.error()));
  // Read as "no users", such an answer would have every contact written as a new user, enabled
  // with role 2: a disabled user enabled again, roles reset.
  if (listing->undecoded) {
    return tl::make_unexpected(ListingFailure{
        "users", std::string(orgID), notAList("users", client.URL(path), *listing->undecoded)});
  }
  return std::move(listing->table);
}

}  // namespace rmm
