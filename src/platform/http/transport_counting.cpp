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

CountingTransport::CountingTransport(std::shared_ptr<Transport> inner,
                                     const std::vector<Service>& services)
    : inner_(std::move(inner)) {
  for (Service service : services) {
    counts_.push_back(std::make_unique<Counts>());
    counts_.back()->service = std::string(service);
  }
}

CountingTransport::Counts* CountingTransport::find(Service service) const {
  for (const auto& c : counts_) {
    if (c->service == service) return c.get();
  }
  return nullptr;
}

Result CountingTransport::Send(Service service, const Request& request) {
  Counts* c = find(service);
  if (c != nullptr) c->inFlight.fetch_add(1);
  // After the in-flight count: a reader that sealed and then read either sees this request in
  // flight or this request sees the seal (both operations are sequentially consistent).
  if (sealed_.load()) {
    if (c != nullptr) c->inFlight.fetch_sub(1);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  Result result = inner_->Send(service, request);
  if (c != nullptr) {
    // Counted before it leaves the in-flight count, so that a reader never misses it.
    c->byOutcome[static_cast<size_t>(OutcomeOf(result))].fetch_add(1);
    c->inFlight.fetch_sub(1);
  }
  return result;
}

std::int64_t CountingTransport::InFlight(Service service) const {
  const Counts* c = find(service);
  return c != nullptr ? c->inFlight.load() : 0;
}

std::int64_t CountingTransport::Count(Service service, Outcome outcome) const {
  const Counts* c = find(service);
  return c != nullptr ? c->byOutcome[static_cast<size_t>(outcome)].load() : 0;
}

}  // namespace platform::http
