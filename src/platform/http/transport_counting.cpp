#include "platform/http/transport_counting.hpp"

#include <chrono>
#include <thread>

namespace platform::http {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::status2xx:
      return "2xx";
    case Outcome::status3xx:
      return "3xx";
    case Outcome::status4xx:
      return "4xx";
    case Outcome::status5xx:
      return "5xx";
    case Outcome::transport:
      return "transport";
  }
  return "transport";
}

Outcome OutcomeOf(const Result& result) {
  if (!result) return Outcome::transport;
  if (result->status >= 500) return Outcome::status5xx;
  if (result->status >= 400) return Outcome::status4xx;
  if (result->status >= 300) return Outcome::status3xx;
  return Outcome::status2xx;
}

Result CountingTransport::Send(Service service, const Request& request) {
  in_flight_[static_cast<size_t>(service)].fetch_add(1);
  // After the in-flight count: a reader that sealed and then read either sees this request in
  // flight or this request sees the seal (both operations are sequentially consistent).
  if (sealed_.load()) {
    in_flight_[static_cast<size_t>(service)].fetch_sub(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Result result = inner_->Send(service, request);
  // Counted before it leaves the in-flight count, so that a reader never misses it.
  counts_[static_cast<size_t>(service)][static_cast<size_t>(OutcomeOf(result))].fetch_add(1);
  in_flight_[static_cast<size_t>(service)].fetch_sub(1);
  return result;
}

std::int64_t CountingTransport::InFlight(Service service) const {
  return in_flight_[static_cast<size_t>(service)].load();
}

std::int64_t CountingTransport::Count(Service service, Outcome outcome) const {
  return counts_[static_cast<size_t>(service)][static_cast<size_t>(outcome)].load();
}

std::int64_t CountingTransport::Total(Service service) const {
  std::int64_t total = 0;
  for (Outcome outcome : kOutcomes) total += Count(service, outcome);
  return total;
}

}  // namespace platform::http
