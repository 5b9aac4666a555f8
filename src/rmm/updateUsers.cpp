/*
 * Posts users through postRecord and compares encoded users so that needless writes can be
 * skipped.
 */
#include "rmm/updateUsers.hpp"

namespace rmm {

Written UpdateContacts(const Client& client, const User& contact) {
  return postRecord(client, contact, "users/nologo/", "user", "Unable to parse JSON Contact : %v",
                    "Error during contact post request : %v");
}

bool holdsAlready(const User& listed, const User& sent) {
  auto have = platform::json::Encode(listed);
  auto want = platform::json::Encode(sent);
  // A failed encoding on either side counts as different, so the write goes ahead.
  return have && want && *have == *want;
}

Written DisableUser(const Client& client, User listed) {
  // Changes the by-value parameter only; the caller's user stays as listed.
  listed.Enable = false;
  return postRecord(client, listed, "users/nologo/", "user_disable",
                    "Unable to parse JSON Contact : %v", "Error during contact post request : %v");
}

}  // namespace rmm
