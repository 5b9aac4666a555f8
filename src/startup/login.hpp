#pragma once

// The last step of start-up: the RMM and Salesforce logins, side by side.

#include <memory>
#include <string>

#include "larkspur/force.hpp"
#include "platform/http/transport.hpp"
#include "startup/settings.hpp"

namespace brindlesync {

// What the logins open: the RMM access token and the Salesforce session.
struct Sessions {
  std::string Token;
  std::shared_ptr<larkspur::Client> Cli;
};

// Logs into the RMM server and into Salesforce at the same time, through `transport`, and
// returns when both have ended. A failed login ends the process from its own task (a fatal
// event), without waiting for the other one.
Sessions Login(const JobSettings& settings,
               const std::shared_ptr<platform::http::Transport>& transport);

}  // namespace brindlesync
