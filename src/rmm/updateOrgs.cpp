/*
 * Posts an organisation through postRecord, which encodes it, escapes its ID into the path and
 * logs failures.
 */
#include "rmm/updateOrgs.hpp"

namespace rmm {

Written UpdateOrganization(const Client& client, const Organization& org) {
  return postRecord(client, org, "company/nologo/", "organization",
                    "Unable to parse JSON Organization : %v",
                    "Error during company post request : %v");
}

}  // namespace rmm
