#pragma once

// Settings of the Salesforce synchronisation, written once at start-up and only read afterwards.

#include <cstddef>
#include <memory>
#include <string>

#include "larkspur/force.hpp"

namespace salesforce {

// The logged-in session, stored by the start-up logins; every query and upsert of the package
// goes through it. Tasks share it and only read it.
inline std::shared_ptr<larkspur::Client> Cli;

inline std::string Username;
inline std::string Password;
inline std::string SecurityToken;
// The client identifier carried by the login.
inline std::string ClientID;
// Where the password login goes: production by default, a sandbox org or a local stand-in
// otherwise.
inline std::string LoginURL = "https://login.salesforce.com";

// How the session is opened: "password" (the SOAP login with Username, Password and
// SecurityToken), "client-credentials" (OAuth 2.0 with ClientID and ClientSecret; LoginURL is
// then the org's own My Domain) or "jwt" (OAuth 2.0 JWT bearer for Username, signed with the
// private key in JWTKeyFile).
inline std::string Auth = "password";
// The connected app's consumer secret (client-credentials).
inline std::string ClientSecret;
// Path of the PEM RSA private key whose certificate the connected app holds (jwt).
inline std::string JWTKeyFile;
// The assertion's audience (jwt); empty: chosen from LoginURL.
inline std::string JWTAudience;

// Assets per upsert request: 1 sends one request per asset; more gathers them into collection
// requests of up to that many records and reads the contacts of every account with one query.
inline std::size_t BatchSize = 1;

}  // namespace salesforce
