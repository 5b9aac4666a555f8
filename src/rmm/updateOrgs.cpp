#include "rmm/updateOrgs.hpp"

#include <string_view>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace rmm {

namespace {

// Encodes the record and posts it under `path` + its escaped Id, described as a write of `kind`;
// the answer is ignored.
template <class Record>
bool post(const Client& client, const Record& record, std::string_view path, std::string_view kind,
          std::string_view encodeMessage, std::string_view requestMessage) {
  auto body = platform::json::Encode(record);
  if (!body) {
    platform::Log().Errorf(encodeMessage, body.error());
    return false;
  }
  auto res = client.request("POST", std::string(path) + platform::url::EscapePathSegment(record.ID),
                            *body, kind, record.ID);
  if (res.Err) platform::Log().Errorf(requestMessage, *res.Err);
  return !res.Err;
}

}  // namespace

bool UpdateOrganization(const Client& client, const Organization& org) {
  return post(client, org, "company/nologo/", "organization",
              "Unable to parse JSON Organization : %v", "Error during company post request : %v");
}

bool UpdateContacts(const Client& client, const User& contact) {
  return post(client, contact, "users/nologo/", "user", "Unable to parse JSON Contact : %v",
              "Error during contact post request : %v");
}

bool DisableUser(const Client& client, User listed) {
  listed.Enable = false;
  return post(client, listed, "users/nologo/", "user_disable", "Unable to parse JSON Contact : %v",
              "Error during contact post request : %v");
}

}  // namespace rmm
