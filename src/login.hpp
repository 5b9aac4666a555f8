#pragma once

// The last step of start-up: the RMM and Salesforce logins, side by side.

namespace brindlesync {

// Logs into the RMM server (result in rmm::Token) and into Salesforce (result in
// salesforce::Cli) at the same time, and returns when both have ended. A failed login ends the
// process from its own task (a fatal event), without waiting for the other one.
void Login();

}  // namespace brindlesync
