// Every request of a run goes through the installed transport: the run driver, in this process,
// against the sandbox, and the counting layer's figures against what the sandbox received.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <string_view>

#include "e2e/fixture.hpp"
#include "init.hpp"
#include "login.hpp"
#include "main.hpp"

namespace e2e {
namespace {

namespace http = platform::http;

TEST(TransportTest, CountsPerServiceEqualWhatTheSandboxReceived) {
  TempDir dir;
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["LOG_LEVEL"] = "error";
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  // No .env of the repository may be read.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  brindlesync::init();
  brindlesync::Login();
  brindlesync::main();

  auto state = sandbox.FetchState();
  const auto received = state->RequestsPerService();
  ASSERT_TRUE(brindlesync::Requests);
  for (http::Service service : http::kServices) {
    const std::string name(http::ServiceName(service));
    EXPECT_EQ(brindlesync::Requests->Total(service), received.count(name) ? received.at(name) : 0)
        << name;
    EXPECT_EQ(brindlesync::Requests->Count(service, http::Outcome::transport), 0) << name;
  }
  EXPECT_GT(brindlesync::Requests->Total(http::Service::rmm), 0);
  EXPECT_GT(brindlesync::Requests->Total(http::Service::salesforce), 0);
  EXPECT_EQ(brindlesync::Requests->Total(http::Service::teams), 1);
}

}  // namespace
}  // namespace e2e
