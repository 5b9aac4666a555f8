#pragma once

// A scripted transport and a GET request, for the tests of the transport's layers.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/transport.hpp"

namespace testsupport {

// A transport that answers from a script, in order, and keeps what it was sent: the inner
// transport of a layer under test.
class ScriptedTransport final : public platform::http::Transport {
 public:
  struct Sent {
    std::string service;
    std::string url;
    std::chrono::milliseconds timeout;
  };

  void Answer(long status, std::vector<platform::http::Header> headers = {}) {
    platform::http::Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.body = "answer " + std::to_string(status);
    script_.push_back(std::move(r));
  }
  void Fail(std::string reason, bool transient = false) {
    script_.push_back(tl::unexpected(platform::Error::Transport(
        platform::http::FailureText("GET", "http://x/", reason), "reset", transient)));
  }

  platform::http::Result Send(platform::http::Service service,
                              const platform::http::Request& request) override {
    sent.push_back({std::string(service), request.url, request.timeout});
    if (script_.empty())
      return tl::unexpected(platform::Error::Transport(
          platform::http::FailureText("GET", request.url, "no script"), "other", false));
    platform::http::Result next = std::move(script_.front());
    script_.pop_front();
    return next;
  }

  std::vector<Sent> sent;

 private:
  std::deque<platform::http::Result> script_;
};

inline platform::http::Request Get(std::string url) {
  return platform::http::Request{"GET", std::move(url), {}, std::nullopt};
}

}  // namespace testsupport
