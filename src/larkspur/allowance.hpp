#pragma once

// The allowance layer, around the transport of the run. Salesforce tells on every REST answer how
// much of the org's API allowance the last 24 hours used (Sforce-Limit-Info: api-usage=USED/LIMIT);
// every integration of the org draws on that one allowance. The layer keeps the latest figures and,
// as the policy asks, holds requests back once they run low: the writes once fewer than a reserve
// are left, every request once an answer said the allowance is spent. A request held back is not
// sent: it fails at once (not transient, so nothing retries it). Requests of the other services
// pass untouched.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/transport.hpp"
#include "platform/mutex.hpp"

namespace larkspur {

struct ApiUsage {
  std::int64_t used = 0;
  std::int64_t limit = 0;
  friend bool operator==(const ApiUsage&, const ApiUsage&) = default;
};

// The api-usage item of a Sforce-Limit-Info value ("api-usage=25/15000", alone or among other
// items separated by ";" or ","); none when there is none or it is not two whole numbers.
std::optional<ApiUsage> ParseApiUsage(std::string_view value);

class AllowanceTransport final : public platform::http::Transport {
 public:
  static constexpr int kWarnPercent = 80;

  struct Policy {
    // Writes are held once limit - used is below this; 0: never.
    std::int64_t reserve = 0;
    // Whether every request is held once an answer says the allowance is spent.
    bool holdWhenSpent = false;
    // Whether a refused answer says the allowance is spent.
    std::function<bool(const platform::http::Response&)> spent;
  };
  // Told once each, when it happens; each may be empty.
  struct Listener {
    std::function<void(ApiUsage)> nearLimit;                           // kWarnPercent reached
    std::function<void(ApiUsage, std::int64_t reserve)> belowReserve;  // writes held from now
    std::function<void()> spent;  // every request held from now (with holdWhenSpent)
  };

  AllowanceTransport(std::shared_ptr<platform::http::Transport> inner, Policy policy,
                     Listener listener)
      : inner_(std::move(inner)), policy_(std::move(policy)), listener_(std::move(listener)) {}

  // Salesforce's requests (larkspur::kService, force.hpp) go through it; any other's pass
  // untouched.
  platform::http::Result Send(platform::http::Service service,
                              const platform::http::Request& request) override;

  // The latest figures an answer gave; none before the first.
  std::optional<ApiUsage> Usage() const;
  // Whether requests are held back: writes below the reserve, or all once the allowance is spent.
  bool Holding() const;
  // Whether the run owes what the allowance kept from it: a request was held back, or an answer
  // said the allowance is spent. Crossing the reserve with the run's last answer holds nothing.
  bool HeldOrSpent() const;

 private:
  // Takes the figures and the refusal of one answer; the events it starts, told after.
  void note(const platform::http::Result& result);

  std::shared_ptr<platform::http::Transport> inner_;
  const Policy policy_;
  const Listener listener_;
  mutable platform::Mutex mu_;
  std::optional<ApiUsage> usage_ GUARDED_BY(mu_);
  bool warned_ GUARDED_BY(mu_) = false;
  bool writesHeld_ GUARDED_BY(mu_) = false;
  bool allHeld_ GUARDED_BY(mu_) = false;
  std::int64_t held_ GUARDED_BY(mu_) = 0;  // requests held back
};

}  // namespace larkspur
