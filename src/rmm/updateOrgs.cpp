#include "rmm/updateOrgs.hpp"

#include <string_view>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "rmm/request.hpp"

namespace rmm {

namespace {

// Encodes the record and posts it under `path` + its escaped Id; the answer is ignored.
template <class Record>
bool post(const Record& record, std::string_view path, std::string_view encodeMessage,
          std::string_view requestMessage) {
  auto body = platform::json::Encode(record);
  if (!body) {
    platform::Log().Errorf(encodeMessage, body.error());
    return false;
  }
  auto res =
      request("POST", std::string(path) + platform::url::EscapePathSegment(record.ID), *body);
  if (res.Err) platform::Log().Errorf(requestMessage, *res.Err);
  return !res.Err;
}

}  // namespace

void UpdateOrganization(const Organization& org) {
  OrganizationWrites.Count(post(org, "company/nologo/", "Unable to parse JSON Organization : %v",
                                "Error during company post request : %v"));
}

void UpdateContacts(const User& contact) {
  UserWrites.Count(post(contact, "users/nologo/", "Unable to parse JSON Contact : %v",
                        "Error during contact post request : %v"));
}

void DisableUser(User listed) {
  listed.Enable = false;
  UserDisables.Count(post(listed, "users/nologo/", "Unable to parse JSON Contact : %v",
                          "Error during contact post request : %v"));
}

}  // namespace rmm
