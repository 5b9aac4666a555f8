#pragma once

// The JWT login signs with a private key read from a file. Whoever can read that file can open
// a session as the integration user, so the job refuses a key that every local user can read.

#include "salesforce/settings.hpp"

namespace salesforce {

// Whether the key file may be used: true unless the login mode is "jwt" and JWTKeyFile names a
// file readable by others (mode & 0004), which is a fatal event naming SALESFORCE_JWT_KEY_FILE.
// A file that cannot be opened or is not a small regular file is left to the login, which
// reports it. Called once at start-up, after the settings are read and before the logins.
bool CheckKeyFile(const Settings& settings);

}  // namespace salesforce
