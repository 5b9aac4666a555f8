#pragma once

// Settings of the RMM client, written once at start-up and only read afterwards.

#include <string>

namespace rmm {

// Base address of the RMM server, always ending in "/".
inline std::string MainURL;
inline std::string Username;
inline std::string Password;
// The access token of the session, written by the login.
inline std::string Token;

}  // namespace rmm
