// The transport's layers, each against a scripted inner transport.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/transport.hpp"
#include "platform/transport_counting.hpp"
#include "platform/transport_recording.hpp"
#include "platform/transport_throttling.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Answers from a script, in order, and keeps what it was sent.
class Scripted final : public Transport {
 public:
  struct Sent {
    Service service;
    std::string url;
  };

  void Answer(long status, std::vector<Header> headers = {}) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = "answer " + std::to_string(status);
    script_.push_back(std::move(r));
  }
  void Fail(std::string reason) {
    script_.push_back(tl::unexpected(TransportError{"GET", "http://x/", std::move(reason)}));
  }

  Result Send(Service service, const Request& request) override {
    sent.push_back({service, request.url});
    if (script_.empty()) return tl::unexpected(TransportError{"GET", request.url, "no script"});
    Result next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::vector<Sent> sent;

 private:
  std::deque<Result> script_;
};

Request Get(std::string url) { return Request{"GET", std::move(url), {}, std::nullopt}; }

TEST(CountingTransportTest, CountsEachRequestByServiceAndOutcome) {
  auto inner = std::make_shared<Scripted>();
  for (long status : {200, 204, 302, 404, 401, 500, 503}) inner->Answer(status);
  inner->Fail("connection refused");
  CountingTransport counting(inner);

  const std::vector<Service> services = {Service::rmm,        Service::rmm,   Service::salesforce,
                                         Service::salesforce, Service::teams, Service::rmm,
                                         Service::rmm,        Service::teams};
  for (Service s : services) {
    auto r = counting.Send(s, Get("http://x/"));
    (void)r;
  }

  EXPECT_EQ(counting.Count(Service::rmm, Outcome::status2xx), 2);
  EXPECT_EQ(counting.Count(Service::salesforce, Outcome::status3xx), 1);
  EXPECT_EQ(counting.Count(Service::salesforce, Outcome::status4xx), 1);
  EXPECT_EQ(counting.Count(Service::teams, Outcome::status4xx), 1);
  EXPECT_EQ(counting.Count(Service::rmm, Outcome::status5xx), 2);
  EXPECT_EQ(counting.Count(Service::teams, Outcome::transport), 1);
  EXPECT_EQ(counting.Total(Service::rmm), 4);
  EXPECT_EQ(counting.Total(Service::salesforce), 2);
  EXPECT_EQ(counting.Total(Service::teams), 2);
  ASSERT_EQ(inner->sent.size(), services.size());
  EXPECT_EQ(inner->sent[2].service, Service::salesforce);
}

TEST(CountingTransportTest, NamesOfServicesAndOutcomes) {
  EXPECT_EQ(ServiceName(Service::rmm), "rmm");
  EXPECT_EQ(ServiceName(Service::salesforce), "salesforce");
  EXPECT_EQ(ServiceName(Service::teams), "teams");
  std::vector<std::string> names;
  for (Outcome o : kOutcomes) names.emplace_back(OutcomeName(o));
  EXPECT_EQ(names, (std::vector<std::string>{"2xx", "3xx", "4xx", "5xx", "transport"}));
}

class ThrottlingTest : public ::testing::Test {
 protected:
  std::shared_ptr<Scripted> inner_ = std::make_shared<Scripted>();
  std::vector<std::chrono::milliseconds> waits_;
  ThrottlingTransport layer_{inner_, [this](std::chrono::milliseconds w) { waits_.push_back(w); }};
};

TEST_F(ThrottlingTest, RetriesAfterTheWaitTheServiceAsks) {
  inner_->Answer(429, {{"retry-after", "2"}});
  inner_->Answer(503);
  inner_->Answer(200);
  auto r = layer_.Send(Service::salesforce, Get("http://sf/q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 1s}));
  ASSERT_EQ(inner_->sent.size(), 3u);
  for (const auto& sent : inner_->sent) {
    EXPECT_EQ(sent.service, Service::salesforce);
    EXPECT_EQ(sent.url, "http://sf/q");
  }
}

TEST_F(ThrottlingTest, GivesTheLastAnswerAfterThreeRetries) {
  for (int i = 0; i < 5; ++i) inner_->Answer(503, {{"Retry-After", "0"}});
  auto r = layer_.Send(Service::rmm, Get("http://rmm/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(inner_->sent.size(), 4u);  // the request and three retries
  EXPECT_EQ(waits_.size(), 3u);
}

TEST_F(ThrottlingTest, OtherAnswersAndFailuresGoBackAtOnce) {
  inner_->Answer(500);
  inner_->Answer(404);
  inner_->Fail("timed out");
  EXPECT_EQ(layer_.Send(Service::rmm, Get("http://rmm/"))->status, 500);
  EXPECT_EQ(layer_.Send(Service::rmm, Get("http://rmm/"))->status, 404);
  EXPECT_FALSE(layer_.Send(Service::teams, Get("http://teams/")));
  EXPECT_EQ(inner_->sent.size(), 3u);
  EXPECT_TRUE(waits_.empty());
}

TEST(RetryAfterTest, ReadsWholeSecondsCappedElseOneSecond) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 1s},
                                         {"0", 0s},
                                         {"7", 7s},
                                         {" 12 ", 12s},
                                         {"30", 30s},
                                         {"31", 30s},
                                         {"99999999999999999999", 1s},
                                         {"-3", 1s},
                                         {"1.5", 1s},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", 1s},
                                         {"", 1s}}) {
    EXPECT_EQ(RetryAfterWait(c.value), c.want) << c.value.value_or("(absent)");
  }
}

// A dry run knows a write by its method: a request needs no mark to stay unsent, only a login
// must say what it is to be sent.
TEST(RecordingTransportTest, SendsReadsAndLoginsKeepsEveryOtherRequest) {
  struct Case {
    std::string method;
    bool login;
    bool sent;
  };
  const Case cases[] = {
      {"GET", false, true},     {"HEAD", false, true},
      {"", false, true},        {"POST", false, false},
      {"PUT", false, false},    {"PATCH", false, false},
      {"DELETE", false, false}, {"OPTIONS", false, false},
      {"get", false, false},  // methods are case-sensitive: not a read
      {"POST", true, true},     {"GET", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.login ? " (login)" : ""));
    auto inner = std::make_shared<Scripted>();
    inner->Answer(200);
    int answered = 0;
    RecordingTransport recording(inner, [&answered](Service, const Request&) {
      ++answered;
      Response r;
      r.status = 204;
      return r;
    });
    Request request{c.method, "https://svc.example/x", {}, std::string("{}")};
    request.login = c.login;
    EXPECT_EQ(IsWrite(request), !c.sent);
    auto r = recording.Send(Service::salesforce, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(inner->sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(r->status, c.sent ? 200 : 204);
    EXPECT_EQ(answered, c.sent ? 0 : 1);
    const auto kept = recording.Kept();
    ASSERT_EQ(kept.size(), c.sent ? 0u : 1u);
    if (!c.sent) {
      EXPECT_EQ(kept[0].request.method, c.method);
    }
  }
}

TEST(InstallTest, SendGoesThroughTheInstalledTransport) {
  auto scripted = std::make_shared<Scripted>();
  scripted->Answer(201);
  auto counting = std::make_shared<CountingTransport>(scripted);
  Install(counting);
  auto r = Send(Service::teams, Get("http://teams/hook"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(counting->Count(Service::teams, Outcome::status2xx), 1);
  Install(std::make_shared<CurlTransport>());
}

}  // namespace
}  // namespace platform::http
