#pragma once

// A loopback Salesforce for the package's tests: a logged-in client (`Cli`) pointed at an
// in-process HTTP server, and the process-wide loggers captured.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "larkspur/force.hpp"
#include "platform/http/transport.hpp"
#include "platform/log.hpp"
#include "platform/output.hpp"
#include "support/loopback_server.hpp"

namespace sftest {

// The messages of a logger's lines, without the tag and the time stamp, for lines of the given
// tag ("[ERRO]" for the leveled logger; "" for the plain logger, whose lines have no tag).
inline std::vector<std::string> Messages(const std::string& text, const std::string& tag) {
  static const std::regex leveled(R"(^(?:\x1b\[\d+m)?(\[[A-Z]{4}\])(?:\x1b\[0m)? )"
                                  R"(\d{4}/\d\d/\d\d \d\d:\d\d (.*)$)");
  static const std::regex plain(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (tag.empty()) {
      if (std::regex_match(line, m, plain)) out.push_back(m[1]);
    } else if (std::regex_match(line, m, leveled) && m[1] == tag) {
      out.push_back(m[2]);
    }
  }
  return out;
}

class SalesforceTest : public ::testing::Test {
 protected:
  SalesforceTest() {
    // As a successful login leaves it.
    Cli->sessionID = "00D!SESSION";
    Cli->instanceURL = server_.BaseURL();
  }

  std::vector<std::string> Errors() const { return Messages(leveled_.Text(), "[ERRO]"); }
  std::vector<std::string> PlainLines() const { return Messages(plain_.Text(), ""); }

  testsupport::LoopbackServer server_;
  // The wire itself: a libcurl transport without layers.
  std::shared_ptr<platform::http::Transport> wire_ =
      std::make_shared<platform::http::CurlTransport>(0);
  std::shared_ptr<larkspur::Client> Cli =
      larkspur::NewClient("https://login.example.invalid", "cid", "51.0", wire_);
  platform::StringOutput leveled_;
  platform::StringOutput plain_;
  platform::ScopedLogCapture capture_{&leveled_, &plain_};
};

}  // namespace sftest
