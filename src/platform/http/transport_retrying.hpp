#pragma once

// The retry layer, for fleet mode: a request that fails in a way a later try may not meet is sent
// again as it is, at most three times.
//
// - 429 (Too Many Requests) and 503 (Service Unavailable): the service did not take the request,
//   so any request is sent again.
// - 500, 502, 504, a failure of the network (a transient Error), an answer cut short or a
//   2xx answer that the request's `well_formed` refuses: the service may have taken it, so only a
//   request that may be sent twice (GET, HEAD, Request::idempotent) is sent again.
//
// The wait before each retry is the answer's Retry-After (whole seconds, at most 30) when it has
// one, else an exponential backoff with jitter (about 1 s, 2 s, 4 s). Every wait of the run comes
// out of one budget: a retry whose wait no longer fits is not made, and the last outcome goes back
// to the caller, who handles it as the failure it is, marked with why no retry followed. A stop
// request ends a wait at once and no retry follows.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/http/transport.hpp"
#include "platform/mutex.hpp"
#include "platform/stop.hpp"

namespace platform::http {

// The time a run may spend waiting before retries, over all its requests together.
class RetryBudget {
 public:
  explicit RetryBudget(std::chrono::milliseconds total) : left_ms_(total.count()) {}
  // Takes `wait` from what is left; false, taking nothing, when it does not fit.
  bool Take(std::chrono::milliseconds wait);

 private:
  std::atomic<std::int64_t> left_ms_;
};

// What an outcome asks of the retry layer.
enum class RetryVerdict {
  none,            // success, or a failure a retry would only repeat
  any,             // the service did not take the request: retry whatever it is
  idempotentOnly,  // it may have taken it: retry only what may be sent twice
};
RetryVerdict VerdictOf(const Request& request, const Result& result);
bool MaySendTwice(const Request& request);

// The wait a Retry-After value asks for: whole seconds, at most 30; none when absent or in
// another form (an HTTP date, garbage).
std::optional<std::chrono::milliseconds> RetryAfterWait(std::optional<std::string_view> value);
// The backoff before retry number `retry` (0, 1, 2): 1 s, 2 s, 4 s, each times 0.75 to 1.25
// after `jitter` (0 to 1).
std::chrono::milliseconds BackoffWait(int retry, double jitter);
// The first value of the header `name` (case-insensitive), if any.
std::optional<std::string_view> HeaderValue(const Response& response, std::string_view name);

class RetryingTransport final : public Transport {
 public:
  static constexpr int kMaxRetries = 3;
  static constexpr std::chrono::seconds kMaxWait{30};

  // Waits the given time; false when the wait was cut short by a stop request.
  using Wait = std::function<bool(std::chrono::milliseconds)>;
  // A number from 0 to 1, for the jitter.
  using Random = std::function<double()>;

  // `wait` and `random` default to sleeping (cut short by `stop` when given) and a seeded
  // generator; tests pass their own.
  RetryingTransport(std::shared_ptr<Transport> inner, std::shared_ptr<RetryBudget> budget,
                    std::shared_ptr<const StopSignal> stop, Wait wait = nullptr,
                    Random random = nullptr);

  // The outcome of the last try; a failed one says why no retry followed it (its retry_end).
  Result Send(Service service, const Request& request) override;

  // Waits before retry number `retry` (0, 1, 2) of something other than a request that failed
  // (a record a service refused for a passing reason), under the same rules: the backoff, out of
  // the same budget, cut short by a stop. False, with no retry to follow, when the retries are
  // used up, the wait does not fit in the budget or a stop is requested. Counts no retry.
  bool WaitBeforeRetry(int retry);

  // Retries made to the service so far.
  std::int64_t Retries(Service service) const;

 private:
  std::chrono::milliseconds waitBefore(int retry, const Result& result);
  // Why no retry number `retry` follows `result` (None for a success), after waiting for it
  // when one does (nullopt).
  std::optional<RetryEnd> endAfter(int retry, const Request& request, const Result& result);
  // A number from 0 to 1 out of the layer's own generator.
  double seededRandom();

  std::shared_ptr<Transport> inner_;
  std::shared_ptr<RetryBudget> budget_;
  std::shared_ptr<const StopSignal> stop_;
  Wait wait_;
  Random random_;
  mutable Mutex mu_;
  std::mt19937_64 generator_ GUARDED_BY(mu_);
  std::map<std::string, std::int64_t, std::less<>> retries_ GUARDED_BY(mu_);
};

}  // namespace platform::http
