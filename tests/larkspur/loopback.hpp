#pragma once

// Helpers of the client's tests: fixed answers from the loopback server, header values, and a
// capture of the plain logger's lines.

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/transport.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "support/loopback_server.hpp"

namespace larkspur_test {

using testsupport::LoopbackServer;
using testsupport::RawServer;
using testsupport::RecordedRequest;

// The wire itself: a libcurl transport without layers, for a client to send through.
inline std::shared_ptr<platform::http::Transport> Wire() {
  return std::make_shared<platform::http::CurlTransport>(0);
}

// Every later request is answered with this status and body.
inline void Reply(LoopbackServer& server, int status, std::string body,
                  std::string contentType = "application/json") {
  server.Handle("*", ".*", [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, contentType);
  });
}

// Every value sent for a header (names compared without regard to case), in order.
inline std::vector<std::string> HeaderValues(const RecordedRequest& r, std::string_view name) {
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i]))) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> values;
  for (const auto& [n, v] : r.headers) {
    if (same(n, name)) values.push_back(v);
  }
  return values;
}

// An address where nothing listens: a loopback server's, once it is gone.
inline std::string ClosedURL() {
  LoopbackServer gone;
  return gone.BaseURL();
}

// Captures the plain logger's lines while it lives.
class PlainCapture {
 public:
  PlainCapture() : capture_(nullptr, &out_) {}

  // The messages of the captured lines, without their date and time.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::string text = out_.Text();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      // "2024/03/05 07:04:09 " comes first.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
      start = end + 1;
    }
    return lines;
  }
  std::string Raw() const { return out_.Text(); }

 private:
  platform::StringOutput out_;
  platform::ScopedLogCapture capture_;
};

}  // namespace larkspur_test
