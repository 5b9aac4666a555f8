#pragma once

// The counting layer: how many requests each service was sent, by the class of the answer's
// status or "transport" when no answer came. It sits next to libcurl, inside the other layers,
// so that each try of a retried request counts and the counts are what went on the wire.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/transport.hpp"

namespace platform::http {

enum class Outcome { status2xx, status3xx, status4xx, status5xx, transport };
inline constexpr std::array<Outcome, 5> kOutcomes{Outcome::status2xx, Outcome::status3xx,
                                                  Outcome::status4xx, Outcome::status5xx,
                                                  Outcome::transport};
// "2xx", "3xx", "4xx", "5xx", "transport".
std::string_view OutcomeName(Outcome outcome);
// The class of an answer's status (below 300 counts as 2xx).
Outcome OutcomeOf(const Result& result);

class CountingTransport final : public Transport {
 public:
  // Counts the requests to each of `services`; a request to any other is sent uncounted.
  CountingTransport(std::shared_ptr<Transport> inner, const std::vector<Service>& services);

  Result Send(Service service, const Request& request) override;

  std::int64_t Count(Service service, Outcome outcome) const;
  // Requests sent to the service whose outcome has not come yet (the run may end meanwhile).
  std::int64_t InFlight(Service service) const;

  // For the end of the process, before the counts are read: from here on a request is not sent,
  // and its caller waits for the process to end, so that what was counted (answered or still in
  // flight) is every request that could reach the wire.
  void Seal() { sealed_ = true; }

 private:
  struct Counts {
    std::string service;
    std::array<std::atomic<std::int64_t>, kOutcomes.size()> byOutcome{};
    std::atomic<std::int64_t> inFlight{0};
  };
  // The counts of the service; none for a service not counted.
  Counts* find(Service service) const;

  std::shared_ptr<Transport> inner_;
  // Made once, at construction; only the atomics change afterwards.
  std::vector<std::unique_ptr<Counts>> counts_;
  std::atomic<bool> sealed_{false};
};

}  // namespace platform::http
