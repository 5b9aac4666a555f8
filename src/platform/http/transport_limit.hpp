#pragma once

// The in-flight limit: at most so many requests to each service at once; more wait their turn.
// With the shared connection pool, this also bounds the connections the run opens to a service.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/http/transport.hpp"

namespace platform::http {

class LimitingTransport final : public Transport {
 public:
  LimitingTransport(std::shared_ptr<Transport> inner, std::size_t perService)
      : inner_(std::move(inner)), limit_(perService == 0 ? 1 : perService) {}

  Result Send(Service service, const Request& request) override;

  // The most requests that were ever in flight to the service at once.
  std::size_t Peak(Service service) const;

 private:
  std::shared_ptr<Transport> inner_;
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::array<std::size_t, kServices.size()> inFlight_{};
  std::array<std::size_t, kServices.size()> peak_{};
};

}  // namespace platform::http
