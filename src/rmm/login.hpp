#pragma once

// The RMM login: user name and password for an access token.

#include <string>

namespace rmm {

// Logs in with Username and Password and gives the access token (empty when the answer has
// none). Any failure is logged at fatal level; when that does not end the process (level
// disable), the token is empty, or what could be decoded after a failed read.
std::string Login();

}  // namespace rmm
