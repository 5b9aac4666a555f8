#pragma once

#include <memory>

#include "larkspur/force.hpp"

namespace salesforce {

// Opens the Salesforce session with the package's credentials. A refused or unreachable login
// is a fatal event; the client is returned in every case (without a session when the login
// failed and the fatal event did not end the process).
std::shared_ptr<larkspur::Client> Login();

}  // namespace salesforce
