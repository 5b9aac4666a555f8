// Every request of a run goes through the transport its clients are given: the run driver, in this
// process, against the sandbox, and the counting layer's figures against what the sandbox received.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "e2e/fixture.hpp"
#include "ends/ending.hpp"
#include "platform/stop.hpp"
#include "run/main.hpp"
#include "run/run.hpp"
#include "run/runState.hpp"
#include "startup/init.hpp"
#include "startup/login.hpp"
#include "startup/transports.hpp"

namespace e2e {
namespace {

namespace http = platform::http;

// Every request sent to the service, whatever came of it.
std::int64_t Total(const http::CountingTransport& counting, http::Service service) {
  std::int64_t total = 0;
  for (http::Outcome o : http::kOutcomes) total += counting.Count(service, o);
  return total;
}

TEST(TransportTest, CountsPerServiceEqualWhatTheSandboxReceived) {
  TempDir dir;
  Sandbox sandbox(DemoDataFile());
  ASSERT_TRUE(sandbox.ready());
  auto env = sandbox.JobEnv();
  env["LOG_LEVEL"] = "error";
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  // No .env of the repository may be read.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);

  brindlesync::JobSettings settings;
  brindlesync::init(settings);
  auto stop = std::make_shared<platform::StopSignal>();
  const auto transport =
      brindlesync::buildTransport(brindlesync::transportSettings(settings), stop);
  brindlesync::RunState state;
  brindlesync::RunEnding ending(settings, state, stop);
  ending.SetTransport(&transport);
  brindlesync::RunContext run(settings, transport, brindlesync::Login(settings, transport.outer),
                              stop, ending, state);
  brindlesync::main(run);

  auto received = sandbox.FetchState()->RequestsPerService();
  const auto& requests = *transport.counting;
  for (http::Service service : brindlesync::kServices) {
    const std::string name(service);
    EXPECT_EQ(Total(requests, service), received.count(name) ? received.at(name) : 0) << name;
    EXPECT_EQ(requests.Count(service, http::Outcome::transport), 0) << name;
  }
  EXPECT_GT(Total(requests, "rmm"), 0);
  EXPECT_GT(Total(requests, "salesforce"), 0);
  EXPECT_EQ(Total(requests, "teams"), 1);
}

}  // namespace
}  // namespace e2e
