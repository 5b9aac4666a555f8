#include "salesforce/login.hpp"

#include "platform/log.hpp"
#include "salesforce/vars.hpp"

namespace salesforce {

std::shared_ptr<larkspur::Client> Login() {
  auto client = larkspur::NewClient(LoginURL, ClientID, "51.0");
  if (auto logged = client->LoginPassword(Username, Password, SecurityToken); !logged) {
    platform::Log().Fatalf("Failed login to salesforce : %v", logged.error());
  }
  return client;
}

}  // namespace salesforce
