/*
 * Resends failed requests and rations the time spent waiting between tries. Send passes each
 * outcome to endAfter, which asks VerdictOf whether a retry makes sense, takes the wait from the
 * shared RetryBudget and sits it out before letting the loop send again. WaitBeforeRetry spends
 * from the same budget without sending. The mutex guards just the retry counts and the random
 * generator, never a send or a wait.
 */
#include "platform/http/transport_retrying.hpp"

#include <charconv>
#include <thread>
#include <utility>

#include "platform/strings.hpp"

namespace platform::http {

bool RetryBudget::Take(std::chrono::milliseconds wait) {
  std::int64_t left = left_ms_.load();
  do {
    // When another thread has changed the total, the failed exchange reloads left and this check
    // runs again. With 5000 ms left and two threads wanting 3000, one takes it and the other then
    // sees 2000 and is refused.
    if (left <= 0 || wait.count() > left) return false;
  } while (!left_ms_.compare_exchange_weak(left, left - wait.count()));
  return true;
}

bool MaySendTwice(const Request& request) {
  return request.method == "GET" || request.method == "HEAD" || request.idempotent;
}

RetryVerdict VerdictOf(const Request& request, const Result& result) {
  if (!result)
    return result.error().transient() ? RetryVerdict::idempotentOnly : RetryVerdict::none;
  const long status = result->status;
  if (status == 429 || status == 503) return RetryVerdict::any;
  if (status == 500 || status == 502 || status == 504) return RetryVerdict::idempotentOnly;
  // Only a 2xx answer is tested for being cut short or malformed; a truncated 404 is not retried.
  if (status >= 200 && status <= 299) {
    if (result->read_error) return RetryVerdict::idempotentOnly;
    if (request.well_formed && !request.well_formed(*result)) return RetryVerdict::idempotentOnly;
  }
  return RetryVerdict::none;
}

std::optional<std::chrono::milliseconds> RetryAfterWait(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view text = TrimBlanks(*value);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be the number, so "5s" is refused, as is a value too large for long long.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return std::nullopt;
  }
  // Capped before the conversion, since a huge count of seconds would overflow as milliseconds;
  // 120 gives 30 s.
  if (seconds > RetryingTransport::kMaxWait.count()) return RetryingTransport::kMaxWait;
  return std::chrono::seconds(seconds);
}

std::chrono::milliseconds BackoffWait(int retry, double jitter) {
  // For retry 2 the base is 4000 ms, and a jitter of 0, 0.5 or 1 gives 3000, 4000 or 5000.
  const double base_ms = 1000.0 * static_cast<double>(1 << retry);
  return std::chrono::milliseconds(static_cast<std::int64_t>(base_ms * (0.75 + 0.5 * jitter)));
}

std::optional<std::string_view> HeaderValue(const Response& response, std::string_view name) {
  for (const Header& header : response.headers) {
    if (EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

RetryingTransport::RetryingTransport(std::shared_ptr<Transport> inner,
                                     std::shared_ptr<RetryBudget> budget,
                                     std::shared_ptr<const StopSignal> stop, Wait wait,
                                     Random random)
    : inner_(std::move(inner)),
      budget_(std::move(budget)),
      stop_(std::move(stop)),
      wait_(std::move(wait)),
      random_(std::move(random)),
      generator_(std::random_device{}()) {
  if (!wait_) {
    // Captures stop_ because the parameter stop has been moved from.
    wait_ = [stop = stop_](std::chrono::milliseconds w) {
      if (stop) return !stop->WaitFor(w);
      std::this_thread::sleep_for(w);
      return true;
    };
  }
  if (!random_) random_ = [this] { return seededRandom(); };
}

double RetryingTransport::seededRandom() {
  MutexLock lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator_);
}

std::chrono::milliseconds RetryingTransport::waitBefore(int retry, const Result& result) {
  if (result) {
    if (auto asked = RetryAfterWait(HeaderValue(*result, "Retry-After"))) return *asked;
  }
  return BackoffWait(retry, random_());
}

std::optional<RetryEnd> RetryingTransport::endAfter(int retry, const Request& request,
                                                    const Result& result) {
  const RetryVerdict verdict = VerdictOf(request, result);
  if (verdict == RetryVerdict::none) {
    // A 2xx answer that is whole and well formed (else the verdict would ask for a retry).
    const bool succeeded = result && result->status >= 200 && result->status <= 299;
    return succeeded ? RetryEnd::None : RetryEnd::NotRetryable;
  }
  if (verdict == RetryVerdict::idempotentOnly && !MaySendTwice(request)) {
    return RetryEnd::NotIdempotent;
  }
  // Retries 0, 1 and 2 pass, so a request is sent four times at most.
  if (retry >= kMaxRetries) return RetryEnd::RetriesUsed;
  if (stop_ && stop_->Requested()) return RetryEnd::Stopped;
  const std::chrono::milliseconds wait = waitBefore(retry, result);
  // Comes after the other checks, so that only a retry that passed them costs budget; a wait cut
  // short is not refunded.
  if (!budget_ || !budget_->Take(wait)) return RetryEnd::BudgetSpent;
  if (!wait_(wait)) return RetryEnd::Stopped;
  return std::nullopt;
}

Result RetryingTransport::Send(Service service, const Request& request) {
  Result result = inner_->Send(service, request);
  for (int retry = 0;; ++retry) {
    if (const std::optional<RetryEnd> end = endAfter(retry, request, result)) {
      if (*end == RetryEnd::None) return result;
      if (result) {
        result->retry_end = *end;
        return result;
      }
      return tl::unexpected(result.error().WithRetryEnd(*end));
    }
    {
      // Counted before the resend, and the lock is dropped first so that a slow request does not
      // block other threads.
      MutexLock lock(mu_);
      auto it = retries_.find(service);
      if (it == retries_.end()) it = retries_.emplace(std::string(service), 0).first;
      ++it->second;
    }
    result = inner_->Send(service, request);
  }
}

bool RetryingTransport::WaitBeforeRetry(int retry) {
  if (retry < 0 || retry >= kMaxRetries || (stop_ && stop_->Requested())) return false;
  const std::chrono::milliseconds wait = BackoffWait(retry, random_());
  return budget_ && budget_->Take(wait) && wait_(wait);
}

std::int64_t RetryingTransport::Retries(Service service) const {
  MutexLock lock(mu_);
  auto it = retries_.find(service);
  // A service with no retries reads as 0 and gets no entry.
  return it != retries_.end() ? it->second : 0;
}

}  // namespace platform::http
