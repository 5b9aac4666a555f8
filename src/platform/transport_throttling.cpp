/*
 * Wraps another transport and repeats a request while it is answered 429 or 503, sleeping between
 * tries. The wait comes from the answer's header, which is looked up without regard to case and
 * turned into a bounded time.
 */
#include "platform/transport_throttling.hpp"

#include <charconv>
#include <thread>
#include <utility>

#include "platform/strings.hpp"

namespace platform::http {

namespace {

bool AsksToSlowDown(const Result& result) {
  // A send that failed outright has no status to look at and is not repeated here.
  return result && (result->status == 429 || result->status == 503);
}

}  // namespace

ThrottlingTransport::ThrottlingTransport(std::shared_ptr<Transport> inner, Sleep sleep)
    : inner_(std::move(inner)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
}

Result ThrottlingTransport::Send(Service service, const Request& request) {
  Result result = inner_->Send(service, request);
  for (int retry = 0; retry < kMaxRetries && AsksToSlowDown(result); ++retry) {
    sleep_(RetryAfterWait(HeaderValue(*result, "Retry-After")));
    result = inner_->Send(service, request);
  }
  return result;
}

std::chrono::milliseconds RetryAfterWait(std::optional<std::string_view> value) {
  if (!value) return ThrottlingTransport::kDefaultWait;
  std::string_view text = TrimBlanks(*value);
  long long seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character that is no digit, so "5 minutes" leaves end short of
  // the text's end and gets the default wait.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return ThrottlingTransport::kDefaultWait;
  }
  // Capped while still in seconds, before the conversion to milliseconds multiplies the number:
  // "120" waits 30 s.
  if (seconds > ThrottlingTransport::kMaxWait.count()) return ThrottlingTransport::kMaxWait;
  return std::chrono::seconds(seconds);
}

std::optional<std::string_view> HeaderValue(const Response& response, std::string_view name) {
  for (const Header& header : response.headers) {
    if (EqualFold(header.name, name)) return header.value;
  }
  return std::nullopt;
}

}  // namespace platform::http
