#pragma once

// The settings of the Salesforce synchronisation, read once at start-up and only read afterwards.
// Each default is written here, once.

#include <cstddef>
#include <string>

namespace salesforce {

struct Settings {
  std::string Username;
  std::string Password;
  std::string SecurityToken;
  // The client identifier carried by the login.
  std::string ClientID;
  // Where the login goes: production by default, a sandbox org or a local stand-in otherwise.
  std::string LoginURL = "https://login.salesforce.com";

  // How the session is opened: "password" (the SOAP login with Username, Password and
  // SecurityToken), "client-credentials" (OAuth 2.0 with ClientID and ClientSecret; LoginURL is
  // then the org's own My Domain) or "jwt" (OAuth 2.0 JWT bearer for Username, signed with the
  // private key in JWTKeyFile).
  std::string Auth = "password";
  // The connected app's consumer secret (client-credentials).
  std::string ClientSecret;
  // Path of the PEM RSA private key whose certificate the connected app holds (jwt).
  std::string JWTKeyFile;
  // The assertion's audience (jwt); empty: chosen from LoginURL.
  std::string JWTAudience;

  // Assets per upsert request: 1 sends one request per asset; more gathers them into collection
  // requests of up to that many records and reads the contacts of every account with one query.
  std::size_t BatchSize = 1;

  // SALESFORCE_API_VERSION: the REST and SOAP API version of every call, "NN.0".
  std::string ApiVersion = "51.0";
};

}  // namespace salesforce
