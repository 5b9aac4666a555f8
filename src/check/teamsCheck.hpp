#pragma once

// The Teams check: the webhook address parses, and the report would go to a Workflows webhook
// (as an Adaptive Card), not to a classic Office 365 connector, which Microsoft retires. Nothing
// is posted. The form is decided as the report's post decides it (notifs::useWorkflows).

#include <string>

#include "check/lines.hpp"
#include "notifs/settings.hpp"

namespace brindlesync::check {

// `url` is TEAMS_URL ("default": no report). The line names the address by scheme and host only:
// its path is the webhook's credential.
CheckLine TeamsCheck(const std::string& url, const notifs::Settings& settings);

}  // namespace brindlesync::check
