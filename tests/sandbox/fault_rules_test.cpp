// The fault rules that the security tests rely on, against the running sandbox: headers added to
// an answer (a redirect's Location), and an answer that never ends.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sandbox_process.hpp"

namespace sandboxtest {
namespace {

constexpr const char* kData = R"({
 "credentials": {"rmm": {"email": "sync@example.fr", "password": "rmm-pass"},
                 "salesforce": {"username": "u@example.fr", "password": "p", "security_token": "t"},
                 "teams": {"secret": "hook-secret"}},
 "faults": [
  {"endpoint": "rmm.agents", "id": "MOVED", "status": 302, "body": "",
   "headers": {"Location": "{base_url}/rmm/v1/inventory/agents/ELSEWHERE?x=1",
               "X-Second": "two"}},
  {"endpoint": "rmm.agents", "id": "ENDLESS", "status": 200, "endless": true,
   "content_type": "application/octet-stream", "body": "[{\"id\":"}]
})";

class SandboxFaultRules : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_ = std::make_unique<SandboxProcess>(
        std::vector<std::string>{"--data", dir_.Write("data.json", kData), "--port", "0"});
    ASSERT_TRUE(sandbox_->ready());
  }
  TempDir dir_;
  std::unique_ptr<SandboxProcess> sandbox_;
};

TEST_F(SandboxFaultRules, HeadersGoWithTheAnswerWithTheAddressFilledIn) {
  httplib::Client client(sandbox_->base_url());
  auto res = client.Get("/rmm/v1/inventory/agents/MOVED");  // not followed
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"),
            sandbox_->base_url() + "/rmm/v1/inventory/agents/ELSEWHERE?x=1");
  EXPECT_EQ(res->get_header_value("X-Second"), "two");
  EXPECT_EQ(sandbox_->Stop(), 0);
}

// The body first, then blanks, for as long as the client reads; once it goes away the sandbox
// serves on and stops cleanly, so the endless answer ended with its client.
TEST_F(SandboxFaultRules, EndlessAnswerRunsUntilTheClientGoesAway) {
  constexpr size_t kRead = 8u << 20;
  httplib::Client client(sandbox_->base_url());
  std::string start;
  size_t received = 0;
  auto res = client.Get("/rmm/v1/inventory/agents/ENDLESS", [&](const char* data, size_t n) {
    if (start.size() < 16) start.append(data, std::min(n, 16 - start.size()));
    received += n;
    return received < kRead;
  });
  EXPECT_FALSE(res);  // the client stopped reading: no complete answer
  EXPECT_GE(received, kRead);
  EXPECT_EQ(start, "[{\"id\":" + std::string(9, ' '));

  httplib::Client again(sandbox_->base_url());
  auto state = again.Get("/_sandbox/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(sandbox_->Stop(), 0);
}

}  // namespace
}  // namespace sandboxtest
