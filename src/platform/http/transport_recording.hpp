#pragma once

// The recording layer, for a dry run: reads (GET, HEAD) and logins go through; every other
// request is a write, kept, not sent, and answered as a successful write would be, so that the
// run goes on as it would. A write path needs no mark of its own to stay unsent: its method is
// enough, and only a login must say what it is to be sent.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/transport.hpp"
#include "platform/mutex.hpp"

namespace platform::http {

// Whether a dry run keeps the request unsent: any method but GET and HEAD (no method reads as
// GET), unless the request is a login.
bool IsWrite(const Request& request);

class RecordingTransport final : public Transport {
 public:
  struct Recorded {
    std::string service;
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
  mutable Mutex mu_;
  std::vector<Recorded> kept_ GUARDED_BY(mu_);
};

}  // namespace platform::http
