#pragma once

// The throttling layer: an answer 429 (Too Many Requests) or 503 (Service Unavailable) is a
// service asking the job to slow down. The request is sent again after the answer's Retry-After
// (in seconds; 1 s when absent or not a number of seconds; never more than 30 s), at most three
// times; the last answer then goes back to the caller, who handles it as the failure it is.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/transport.hpp"

namespace platform::http {

class ThrottlingTransport final : public Transport {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  static constexpr int kMaxRetries = 3;
  static constexpr std::chrono::seconds kDefaultWait{1};
  static constexpr std::chrono::seconds kMaxWait{30};

  // `sleep` waits the given time; tests pass one that only records it.
  ThrottlingTransport(std::shared_ptr<Transport> inner, Sleep sleep);

  Result Send(Service service, const Request& request) override;

 private:
  std::shared_ptr<Transport> inner_;
  Sleep sleep_;
};

// The wait a Retry-After value asks for, as the layer reads it: a whole number of seconds,
// capped; anything else (absent, an HTTP date, garbage) is the default wait.
std::chrono::milliseconds RetryAfterWait(std::optional<std::string_view> value);

// The first value of the header `name` (case-insensitive), if any.
std::optional<std::string_view> HeaderValue(const Response& response, std::string_view name);

}  // namespace platform::http
