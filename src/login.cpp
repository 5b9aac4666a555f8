#include "login.hpp"

#include <thread>

#include "rmm/login.hpp"
#include "rmm/vars.hpp"
#include "salesforce/login.hpp"
#include "salesforce/vars.hpp"

namespace brindlesync {

void Login() {
  // Each task writes one value; the joins order those writes before any later read.
  std::thread rmmTask([] { rmm::Token = rmm::Login(); });
  std::thread salesforceTask([] { salesforce::Cli = salesforce::Login(); });
  rmmTask.join();
  salesforceTask.join();
}

}  // namespace brindlesync
