#pragma once

// The RMM login: user name and password for an access token.

#include <string>

#include "platform/http/transport.hpp"
#include "rmm/settings.hpp"

namespace rmm {

// Logs in with the settings' Username and Password through `transport` and gives the access
// token (empty when the answer has none). Any failure is logged at fatal level; when that does
// not end the process (level disable), the token is empty, or what could be decoded after a
// failed read.
std::string Login(const Settings& settings, platform::http::Transport& transport);

}  // namespace rmm
