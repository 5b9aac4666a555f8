#pragma once

#include <memory>

#include "larkspur/force.hpp"
#include "platform/http/transport.hpp"
#include "salesforce/settings.hpp"

namespace salesforce {

// Opens the Salesforce session with the settings' credentials, through `transport`: the run's
// `Cli`. A refused or unreachable login is a fatal event; the client is returned in every case
// (without a session when the login failed and the fatal event did not end the process).
std::shared_ptr<larkspur::Client> Login(const Settings& settings,
                                        std::shared_ptr<platform::http::Transport> transport);

}  // namespace salesforce
