// The transport's layers, each against a scripted inner transport.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/transport.hpp"
#include "platform/http/transport_counting.hpp"
#include "platform/http/transport_deadline.hpp"
#include "platform/http/transport_gate.hpp"
#include "platform/http/transport_recording.hpp"
#include "platform/http/transport_retrying.hpp"
#include "support/scripted_transport.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// The services of these tests, as callers name them.
constexpr Service kRmm = "rmm";
constexpr Service kSalesforce = "salesforce";
constexpr Service kTeams = "teams";
const std::vector<Service> kCounted = {kRmm, kSalesforce, kTeams};

// Every request sent to the service, whatever came of it.
std::int64_t Total(const CountingTransport& counting, Service service) {
  // The sum relies on kOutcomes listing the outcomes. A service that is not counted gives 0 here,
  // the same as one that was sent nothing.
  std::int64_t total = 0;
  for (Outcome o : kOutcomes) total += counting.Count(service, o);
  return total;
}

using testsupport::Get;
using Scripted = testsupport::ScriptedTransport;

TEST(CountingTransportTest, CountsEachRequestByServiceAndOutcome) {
  auto inner = std::make_shared<Scripted>();
  for (long status : {200, 204, 302, 404, 401, 500, 503}) inner->Answer(status);
  inner->Fail("connection refused");
  CountingTransport counting(inner, kCounted);

  // Services pair with the scripted outcomes by position: rmm gets 200, 204, 500 and 503,
  // salesforce 302 and 404, teams 401 and the failed connection. Moving an entry in either list
  // changes the counts expected below.
  const std::vector<Service> services = {kRmm,   kRmm, kSalesforce, kSalesforce,
                                         kTeams, kRmm, kRmm,        kTeams};
  for (Service s : services) {
    auto r = counting.Send(s, Get("http://x/"));
    (void)r;
  }

  EXPECT_EQ(counting.Count(kRmm, Outcome::status2xx), 2);
  EXPECT_EQ(counting.Count(kSalesforce, Outcome::status3xx), 1);
  EXPECT_EQ(counting.Count(kSalesforce, Outcome::status4xx), 1);
  EXPECT_EQ(counting.Count(kTeams, Outcome::status4xx), 1);
  EXPECT_EQ(counting.Count(kRmm, Outcome::status5xx), 2);
  EXPECT_EQ(counting.Count(kTeams, Outcome::transport), 1);
  EXPECT_EQ(Total(counting, kRmm), 4);
  EXPECT_EQ(Total(counting, kSalesforce), 2);
  EXPECT_EQ(Total(counting, kTeams), 2);
  ASSERT_EQ(inner->sent.size(), services.size());
  EXPECT_EQ(inner->sent[2].service, kSalesforce);
}

TEST(CountingTransportTest, AServiceNotCountedIsSentUncounted) {
  auto inner = std::make_shared<Scripted>();
  inner->Answer(200);
  CountingTransport counting(inner, {kRmm});
  EXPECT_TRUE(counting.Send(kTeams, Get("http://teams/")));
  EXPECT_EQ(inner->sent.size(), 1u);
  EXPECT_EQ(Total(counting, kTeams), 0);
  EXPECT_EQ(Total(counting, kRmm), 0);
}

TEST(CountingTransportTest, NamesOfOutcomes) {
  std::vector<std::string> names;
  for (Outcome o : kOutcomes) names.emplace_back(OutcomeName(o));
  EXPECT_EQ(names, (std::vector<std::string>{"2xx", "3xx", "4xx", "5xx", "transport"}));
}

// The retry layer, with its waits recorded instead of slept and a fixed jitter.
class RetryTest : public ::testing::Test {
 protected:
  // The layer takes inner_ and stop_ as they are at this call, so a test that replaces them must
  // do so first. The budget stays reachable through budget_, which lets a test check what the
  // waits left of it.
  std::shared_ptr<RetryingTransport> Layer(std::chrono::milliseconds budget = 300s) {
    budget_ = std::make_shared<RetryBudget>(budget);
    return std::make_shared<RetryingTransport>(
        inner_, budget_, stop_,
        [this](std::chrono::milliseconds w) {
          waits_.push_back(w);
          // True says the wait ran its full length, so the layer goes on to the retry.
          return true;
        },
        [] { return 0.5; });
  }

  std::shared_ptr<Scripted> inner_ = std::make_shared<Scripted>();
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  std::shared_ptr<RetryBudget> budget_;
  std::vector<std::chrono::milliseconds> waits_;
};

// PATCH is not a method that may be repeated by itself, so the flag alone decides whether this
// request may be sent twice.
Request Patch(bool idempotent) {
  Request r{"PATCH", "http://sf/upsert", {}, std::string("{}")};
  r.idempotent = idempotent;
  return r;
}

TEST_F(RetryTest, TheLastOutcomeSaysWhyNoRetryFollowed) {
  struct Case {
    const char* what;
    std::vector<long> answers;  // 0: a transient failure of the network
    bool idempotent;
    std::chrono::milliseconds budget;
    bool stop;
    RetryEnd want;
  };
  const std::vector<Case> cases = {
      {"a success", {200}, true, 300s, false, RetryEnd::None},
      {"a success after a retry", {503, 200}, true, 300s, false, RetryEnd::None},
      {"a refusal a retry repeats", {404}, true, 300s, false, RetryEnd::NotRetryable},
      {"taken, maybe", {500}, false, 300s, false, RetryEnd::NotIdempotent},
      {"a reset, not to send twice", {0}, false, 300s, false, RetryEnd::NotIdempotent},
      {"four busy answers", {503, 503, 503, 503}, false, 300s, false, RetryEnd::RetriesUsed},
      {"four resets", {0, 0, 0, 0}, true, 300s, false, RetryEnd::RetriesUsed},
      {"no budget left", {503}, true, 0s, false, RetryEnd::BudgetSpent},
      {"a stop", {503}, true, 300s, true, RetryEnd::Stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own script and stop signal: answers left over or a stop already
    // requested would carry into the next case. Both are set before Layer copies the pointers.
    inner_ = std::make_shared<Scripted>();
    stop_ = std::make_shared<StopSignal>();
    // The stop comes before the request, yet the request is still sent once: this layer holds back
    // retries, not first attempts.
    if (c.stop) stop_->Request(15);
    for (long status : c.answers) {
      if (status == 0) {
        inner_->Fail("connection reset", true);
      } else {
        inner_->Answer(status);
      }
    }
    auto layer = Layer(c.budget);
    const Result r = layer->Send(kSalesforce, Patch(c.idempotent));
    // The reason is on the response when the service answered and on the error when the network
    // failed, so both places are read.
    EXPECT_EQ(r ? r->retry_end : r.error().retryEnd(), c.want);
    // Four sends are the request and three retries, and two are the one case that succeeds on its
    // second answer. The other cases end after the first send. A new case with two answers would
    // be expected to use both.
    EXPECT_EQ(inner_->sent.size(), c.want == RetryEnd::RetriesUsed ? 4u
                                   : c.answers.size() == 2u        ? 2u
                                                                   : 1u);
  }
  EXPECT_EQ(RetryEndName(RetryEnd::BudgetSpent), "budget_spent");
  EXPECT_EQ(RetryEndName(RetryEnd::None), "");
}

TEST_F(RetryTest, RetriesAfterTheWaitTheServiceAsksElseBacksOff) {
  auto layer = Layer();
  // The header's name is matched whatever its case: lower case here, mixed case further down.
  inner_->Answer(429, {{"retry-after", "2"}});
  inner_->Answer(503);
  inner_->Answer(500, {{"Retry-After", "45"}});
  inner_->Answer(200);
  auto r = layer->Send(kSalesforce, Get("http://sf/q"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Retry-After as asked (capped at 30 s); without it, the second backoff step (2 s x 1.0).
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 2s, 30s}));
  ASSERT_EQ(inner_->sent.size(), 4u);
  for (const auto& sent : inner_->sent) {
    EXPECT_EQ(sent.service, kSalesforce);
    EXPECT_EQ(sent.url, "http://sf/q");
  }
  EXPECT_EQ(layer->Retries(kSalesforce), 3);
  EXPECT_EQ(layer->Retries(kRmm), 0);
  // What is left of the budget is what the waits did not take.
  EXPECT_FALSE(budget_->Take(300s - 34s + 1ms));
  // The refused Take above took nothing, so the 266 s left by waits of 2, 2 and 30 s can still be
  // taken whole.
  EXPECT_TRUE(budget_->Take(300s - 34s));
}

TEST_F(RetryTest, GivesTheLastOutcomeAfterThreeRetries) {
  auto layer = Layer();
  // One failure more than the layer may use: a fourth retry would find it and make the count of
  // requests 5.
  for (int i = 0; i < 5; ++i) inner_->Fail("Connection reset by peer", true);
  auto r = layer->Send(kRmm, Get("http://rmm/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(inner_->sent.size(), 4u);  // the request and three retries
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
}

// A 502 leaves open whether the service acted on the request, so a retry could do the work twice
// and needs the request's leave. A 429 says the request was not taken, so even a message post may
// go again.
TEST_F(RetryTest, WhatMayHaveBeenTakenIsRetriedOnlyWhenItMaySendTwice) {
  auto layer = Layer();
  inner_->Answer(502);
  inner_->Answer(200);
  EXPECT_EQ(layer->Send(kSalesforce, Patch(true))->status, 200);
  inner_->Answer(502);
  EXPECT_EQ(layer->Send(kTeams, Patch(false))->status, 502);  // a post of a message
  inner_->Answer(429);
  inner_->Answer(201);
  EXPECT_EQ(layer->Send(kTeams, Patch(false))->status, 201);  // not taken: any request
  EXPECT_EQ(layer->Retries(kTeams), 1);
}

TEST_F(RetryTest, AnAnswerTheRequestFindsMalformedIsRetried) {
  auto layer = Layer();
  inner_->Answer(200);
  inner_->Answer(200);
  Request r = Patch(true);
  int checked = 0;
  // The check refuses the first answer and accepts the second, so a status of 200 alone does not
  // end the retries. The count shows that the check ran once per answer.
  r.well_formed = [&checked](const Response&) { return ++checked > 1; };
  EXPECT_EQ(layer->Send(kSalesforce, r)->status, 200);
  EXPECT_EQ(inner_->sent.size(), 2u);
  EXPECT_EQ(checked, 2);
}

// The first request waits 2 of the 3 s. The second asks for 2 s with 1 s left: it gets its 503
// back and takes nothing, so the third can still wait 1 s. That empties the budget, and then even
// a wait of 0 s is refused. The requests use 2, 1 and 2 sends.
TEST_F(RetryTest, TheBudgetIsSharedAndAWaitThatNoLongerFitsIsNotMade) {
  auto layer = Layer(3s);
  inner_->Answer(503, {{"Retry-After", "2"}});
  inner_->Answer(200);
  inner_->Answer(503, {{"Retry-After", "2"}});  // 1 s left: no retry
  inner_->Answer(503, {{"Retry-After", "1"}});  // fits
  inner_->Answer(503, {{"Retry-After", "0"}});  // nothing left at all: no retry
  EXPECT_EQ(layer->Send(kRmm, Get("http://rmm/a"))->status, 200);
  EXPECT_EQ(layer->Send(kRmm, Get("http://rmm/b"))->status, 503);
  EXPECT_EQ(layer->Send(kRmm, Get("http://rmm/c"))->status, 503);
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{2s, 1s}));
  EXPECT_EQ(inner_->sent.size(), 5u);
}

TEST_F(RetryTest, AStopEndsTheWaitAndNoRetryFollows) {
  budget_ = std::make_shared<RetryBudget>(300s);
  RetryingTransport layer(inner_, budget_, stop_);  // waits on the stop signal for real
  inner_->Answer(503, {{"Retry-After", "30"}});
  inner_->Answer(200);
  // The stop arrives from another thread while Send is waiting, so the wait itself must notice it;
  // a check made before or after the wait would not end it early.
  std::thread stopper([this] {
    std::this_thread::sleep_for(50ms);
    stop_->Request(15);
  });
  const auto began = std::chrono::steady_clock::now();
  auto r = layer.Send(kRmm, Get("http://rmm/"));
  stopper.join();
  EXPECT_EQ(r->status, 503);
  // The bound lies below the 30 s asked for, so a wait that ran its course would fail, and far
  // above 50 ms, so a slow machine does not.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
  EXPECT_EQ(inner_->sent.size(), 1u);
}

// A record refused for a passing reason waits as a failed request does: the backoff of its retry
// number, out of the same budget, three retries at most, none after a stop. No request is sent
// and no retry counted: the record goes in a later request of its own.
TEST_F(RetryTest, AWaitBeforeTheRetryOfSomethingElseFollowsTheSameRules) {
  // The waits of 1, 2 and 4 s leave 3 s of the 10. The refused 4 s takes nothing, and the 2 s
  // after it leaves 1 s, the amount checked at the end.
  auto layer = Layer(10s);
  EXPECT_TRUE(layer->WaitBeforeRetry(0));
  EXPECT_TRUE(layer->WaitBeforeRetry(1));
  EXPECT_TRUE(layer->WaitBeforeRetry(2));
  EXPECT_FALSE(layer->WaitBeforeRetry(3));  // three retries at most
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s}));
  EXPECT_FALSE(layer->WaitBeforeRetry(2));  // 4 s no longer fit in the 3 s left
  EXPECT_TRUE(layer->WaitBeforeRetry(1));
  stop_->Request(15);
  // The 1 s wait would fit in what is left, so the stop alone refuses it, and the budget keeps
  // that second.
  EXPECT_FALSE(layer->WaitBeforeRetry(0));
  EXPECT_EQ(waits_.size(), 4u);
  EXPECT_FALSE(budget_->Take(1001ms));
  EXPECT_TRUE(budget_->Take(1s));
  EXPECT_TRUE(inner_->sent.empty());
  EXPECT_EQ(layer->Retries(kSalesforce), 0);
}

// The verdict judges the outcome, and MaySendTwice judges the request. With `any` a retry is open
// to all requests; with `idempotentOnly` it also needs MaySendTwice to hold.
TEST(RetryVerdictTest, WhichOutcomesAreRetriedAndForWhichRequests) {
  struct Case {
    const char* what;
    Result result;
    RetryVerdict want;
  };
  // A response may have a good status and still carry a read error, as when the body is cut short.
  // That makes a 200 worth retrying for a request that may go twice.
  auto answer = [](long status, std::optional<Error> read_error = std::nullopt) -> Result {
    Response r;
    r.status = status;
    r.read_error = std::move(read_error);
    return r;
  };
  const std::vector<Case> cases = {
      {"200", answer(200), RetryVerdict::none},
      {"204", answer(204), RetryVerdict::none},
      {"200 cut short", answer(200, Error("Transferred a partial file")),
       RetryVerdict::idempotentOnly},
      {"400", answer(400), RetryVerdict::none},
      {"401", answer(401), RetryVerdict::none},
      {"404", answer(404), RetryVerdict::none},
      {"429", answer(429), RetryVerdict::any},
      {"500", answer(500), RetryVerdict::idempotentOnly},
      {"501", answer(501), RetryVerdict::none},
      {"502", answer(502), RetryVerdict::idempotentOnly},
      {"503", answer(503), RetryVerdict::any},
      {"504", answer(504), RetryVerdict::idempotentOnly},
      {"reset", tl::unexpected(platform::Error::Transport("reset", "reset", true)),
       RetryVerdict::idempotentOnly},
      {"bad redirect",
       tl::unexpected(platform::Error::Transport("redirect refused", "redirect", false)),
       RetryVerdict::none},
  };
  const Request get = Get("http://x/");
  for (const Case& c : cases) EXPECT_EQ(VerdictOf(get, c.result), c.want) << c.what;

  // GET and HEAD may go twice by their method, with no flag set; PATCH needs the flag.
  EXPECT_TRUE(MaySendTwice(Get("http://x/")));
  EXPECT_TRUE(MaySendTwice(Request{"HEAD", "http://x/", {}, std::nullopt}));
  EXPECT_FALSE(MaySendTwice(Patch(false)));
  EXPECT_TRUE(MaySendTwice(Patch(true)));
}

TEST(RetryAfterTest, ReadsWholeSecondsCappedElseNothing) {
  struct Case {
    std::optional<std::string_view> value;
    std::optional<std::chrono::milliseconds> want;
  };
  // "0" is a wait of no length, which differs from no value at all, where the layer falls back to
  // its own backoff. Above 30 s a number is cut to 30, but one too large to read gives nothing, as
  // do a sign, a fraction, a date and an empty value.
  for (const Case& c : std::vector<Case>{{std::nullopt, std::nullopt},
                                         {"0", 0s},
                                         {"7", 7s},
                                         {" 12 ", 12s},
                                         {"30", 30s},
                                         {"31", 30s},
                                         {"99999999999999999999", std::nullopt},
                                         {"-3", std::nullopt},
                                         {"1.5", std::nullopt},
                                         {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(RetryAfterWait(c.value), c.want) << c.value.value_or("(absent)");
  }
}

// The wait is 1 s doubled per retry number, times 0.75 + 0.5 x jitter. For retry 2 the base is 4
// s, so jitter 0 gives 3 s and jitter 1 gives 5 s.
TEST(BackoffTest, DoublesFromOneSecondWithinAQuarterEitherWay) {
  EXPECT_EQ(BackoffWait(0, 0.0), 750ms);
  EXPECT_EQ(BackoffWait(0, 1.0), 1250ms);
  EXPECT_EQ(BackoffWait(1, 0.5), 2s);
  EXPECT_EQ(BackoffWait(2, 0.0), 3s);
  EXPECT_EQ(BackoffWait(2, 1.0), 5s);
}

TEST(GateTest, RefusesNewRequestsFromTheStopUntilWhatIsQueuedMayGo) {
  auto inner = std::make_shared<Scripted>();
  auto stop = std::make_shared<StopSignal>();
  GateTransport gate(inner, stop);
  inner->Answer(200);
  inner->Answer(200);
  EXPECT_TRUE(gate.Send(kRmm, Get("http://rmm/1")));
  stop->Request(15);
  auto refused = gate.Send(kRmm, Get("http://rmm/2"));
  ASSERT_FALSE(refused);
  // A refusal that is not transient is not retried, so a retry layer around the gate would give it
  // back at once.
  EXPECT_FALSE(refused.error().transient());
  EXPECT_EQ(refused.error().Reason(), "stopped");
  EXPECT_NE(refused.error().Text().find("the run is stopping"), std::string::npos);
  // This opens the gate again but does not undo the stop: the signal number still reads 15
  // afterwards.
  stop->QueuedMayGo();
  EXPECT_TRUE(gate.Send(kSalesforce, Get("http://sf/3")));
  EXPECT_EQ(inner->sent.size(), 2u);
  EXPECT_EQ(stop->Signal(), 15);
}

TEST(DeadlineTest, GivesTheServicesTimeOutToRequestsWithoutOne) {
  auto inner = std::make_shared<Scripted>();
  // The rmm service has no entry, so a request to it without a time-out goes on with 0, meaning
  // none was set, and one with its own 30 s keeps it.
  DeadlineTransport layer(inner, {{kSalesforce, 120s}, {kTeams, 5s}});
  for (int i = 0; i < 4; ++i) inner->Answer(200);
  Request own = Get("http://rmm/");
  own.timeout = 30s;
  (void)layer.Send(kRmm, Get("http://rmm/"));
  (void)layer.Send(kRmm, own);
  (void)layer.Send(kSalesforce, Get("http://sf/"));
  (void)layer.Send(kTeams, Get("http://teams/"));
  ASSERT_EQ(inner->sent.size(), 4u);
  EXPECT_EQ(inner->sent[0].timeout, 0ms);
  EXPECT_EQ(inner->sent[1].timeout, 30s);
  EXPECT_EQ(inner->sent[2].timeout, 120s);
  EXPECT_EQ(inner->sent[3].timeout, 5s);
}

TEST(CountingTransportTest, ARequestIsInFlightUntilItsOutcomeIsCounted) {
  // Holds a request inside Send until the test lets it go, so the count in flight can be read at a
  // known moment. One condition variable serves both directions, hence notify_all and a predicate
  // for each wait.
  class Blocking final : public Transport {
   public:
    Result Send(Service, const Request&) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [this] { return released; });
      Response r;
      r.status = 200;
      return r;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  auto inner = std::make_shared<Blocking>();
  CountingTransport counting(inner, kCounted);
  std::thread sender([&] { (void)counting.Send(kSalesforce, Get("http://sf/")); });
  {
    std::unique_lock lock(inner->mu);
    // Without this wait the check below could run before the sender reached the transport and find
    // nothing in flight.
    inner->cv.wait(lock, [&] { return inner->entered; });
  }
  EXPECT_EQ(counting.InFlight(kSalesforce), 1);
  EXPECT_EQ(Total(counting, kSalesforce), 0);
  {
    std::lock_guard lock(inner->mu);
    // Set under the lock the waiting Send holds while it tests the flag, so the wake-up that
    // follows cannot be missed.
    inner->released = true;
  }
  inner->cv.notify_all();
  // The outcome is counted after the inner Send returns, on the sender's thread, so the counts are
  // read once that thread has ended.
  sender.join();
  EXPECT_EQ(counting.InFlight(kSalesforce), 0);
  EXPECT_EQ(counting.Count(kSalesforce, Outcome::status2xx), 1);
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
    // A login is not a write whatever its method, and an empty method counts as a read. Any other
    // method is a write, "get" and OPTIONS included, so an unknown one stays unsent.
    EXPECT_EQ(IsWrite(request), !c.sent);
    auto r = recording.Send(kSalesforce, request);
    ASSERT_TRUE(r);
    EXPECT_EQ(inner->sent.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(r->status, c.sent ? 200 : 204);
    EXPECT_EQ(answered, c.sent ? 0 : 1);
    const auto kept = recording.Kept();
    // The size must hold before kept[0] is read, so this check ends the test when it fails.
    ASSERT_EQ(kept.size(), c.sent ? 0u : 1u);
    if (!c.sent) {
      EXPECT_EQ(kept[0].request.method, c.method);
    }
  }
}

}  // namespace
}  // namespace platform::http
