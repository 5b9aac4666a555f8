#pragma once

// The in-flight limit: at most so many requests to each service at once; more wait their turn.
// With the connection pool, this also bounds the connections the run opens to a service.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/http/transport.hpp"
#include "platform/mutex.hpp"

namespace platform::http {

class LimitingTransport final : public Transport {
 public:
  LimitingTransport(std::shared_ptr<Transport> inner, std::size_t perService)
      : inner_(std::move(inner)), limit_(perService == 0 ? 1 : perService) {}

  Result Send(Service service, const Request& request) override;

 private:
  std::shared_ptr<Transport> inner_;
  const std::size_t limit_;
  Mutex mu_;
  std::condition_variable freed_;
  // Requests in flight, by service.
  std::map<std::string, std::size_t, std::less<>> inFlight_ GUARDED_BY(mu_);
};

}  // namespace platform::http
