#pragma once

// brindlesync --check: start-up as a run does it (settings, .env, secrets, both logins), then
// checks of the org, the RMM and the Teams address that send no write of any kind, one line per
// check on standard output (check/lines.hpp). Start-up's refusals are collected, all of them,
// instead of ending the process at the first; a failed login is a failed check. The log lines
// that start-up and the reads print go to standard error.

namespace brindlesync::check {

// Runs the check; the exit status: 0 when every check passed, 1 otherwise.
int RunCheck();

}  // namespace brindlesync::check
