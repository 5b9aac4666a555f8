#pragma once

// The recording layer, for a dry run: requests that read go through; requests that change data
// (Request::changes_data) are kept, not sent, and answered as a successful write would be, so
// that the run goes on as it would.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/transport.hpp"

namespace platform::http {

class RecordingTransport final : public Transport {
 public:
  struct Recorded {
    Service service;
    Request request;
  };
  // What a kept request is answered.
  using Answer = std::function<Response(Service, const Request&)>;

  RecordingTransport(std::shared_ptr<Transport> inner, Answer answer)
      : inner_(std::move(inner)), answer_(std::move(answer)) {}

  Result Send(Service service, const Request& request) override;

  // The kept requests, in the order they came.
  std::vector<Recorded> Kept() const;

 private:
  std::shared_ptr<Transport> inner_;
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Recorded> kept_;
};

}  // namespace platform::http
