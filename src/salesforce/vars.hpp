#pragma once

// Settings of the Salesforce synchronisation, written once at start-up and only read afterwards.

#include <memory>
#include <string>

#include "larkspur/force.hpp"

namespace salesforce {

// The logged-in session, stored by the start-up logins; every query and upsert of the package
// goes through it. One task at a time uses it.
inline std::shared_ptr<larkspur::Client> Cli;

inline std::string Username;
inline std::string Password;
inline std::string SecurityToken;
// The client identifier carried by the login.
inline std::string ClientID;
// Where the password login goes: production by default, a sandbox org or a local stand-in
// otherwise.
inline std::string LoginURL = "https://login.salesforce.com";

}  // namespace salesforce
