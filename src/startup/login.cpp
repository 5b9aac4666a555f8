#include "startup/login.hpp"

#include <thread>

#include "rmm/login.hpp"
#include "salesforce/login.hpp"

namespace brindlesync {

Sessions Login(const JobSettings& settings,
               const std::shared_ptr<platform::http::Transport>& transport) {
  Sessions opened;
  // Each task writes one value; the joins order those writes before any later read.
  std::thread rmmTask([&] { opened.Token = rmm::Login(settings.RMM, *transport); });
  std::thread salesforceTask(
      [&] { opened.Cli = salesforce::Login(settings.Salesforce, transport); });
  rmmTask.join();
  salesforceTask.join();
  return opened;
}

}  // namespace brindlesync
