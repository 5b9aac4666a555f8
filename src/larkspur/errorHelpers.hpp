#pragma once

// The errors of the Salesforce client. Every operation of the package returns its failure as an
// `Error` value; callers print its Text() and may look at the Salesforce details of a refusal.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace larkspur {

// Every line of the client goes to the plain logger and starts with the package's tag.
template <class... Args>
void logLine(const Args&... values) {
  platform::Plain().Print("[larkspur]", values...);
}

// The error of a call that the service refused.
struct SalesforceError {
  std::string Message;        // the full message; the error's text
  std::int64_t HttpCode = 0;  // status code of the answer
  std::string ErrorCode;      // "errorCode" of a JSON error, or the SOAP faultcode
  std::string ErrorMessage;   // "message" of a JSON error, or the SOAP faultstring

  const std::string& Error() const { return Message; }
};

// One element of a JSON error answer (the answer is a list of these).
struct JsonErrorItem {
  std::string Message;
  std::string ErrorCode;
  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("message", &JsonErrorItem::Message),
                           platform::json::F("errorCode", &JsonErrorItem::ErrorCode));
  }
};

// A SOAP fault: Body>Fault>faultstring and Body>Fault>faultcode below a root of any name.
struct XmlError {
  std::string Message;
  std::string ErrorCode;
};

// An error of the package. Copies share one immutable state.
class Error {
 public:
  enum class Kind {
    Salesforce,      // a refusal of the service (SalesforceError)
    Authentication,  // ErrAuthentication()
    Unsuccessful,    // an upsert answer without success or Id
    Platform,        // transport, URL, JSON or XML error of the platform layer
    HeldBack,        // not sent: the allowance layer held it back, and said so once
  };

  static Error Salesforce(SalesforceError e);
  static Error Platform(std::string text);
  static Error Platform(const platform::Error& e) { return Platform(e.Text()); }
  // A request the allowance layer held back; its text says so.
  static Error HeldBack(std::string text);
  // "request was unsuccessful"; a new value each time.
  static Error Unsuccessful();

  Kind kind() const { return state_->kind; }
  // Whether the request was never sent, held back for the org's API allowance: the run said
  // why once, so a caller that logs its failures leaves this one out.
  bool heldBack() const { return state_->kind == Kind::HeldBack; }
  const std::string& Text() const;
  // The refusal's details; nullptr for the other kinds.
  const SalesforceError* AsSalesforceError() const;

 private:
  struct State {
    Kind kind;
    std::string text;
    SalesforceError salesforce;
  };
  explicit Error(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;

  friend Error ErrAuthentication();
};

// "authentication failure", of the kind Authentication: a query without a session.
Error ErrAuthentication();

// Turns a refused answer into a SalesforceError: a JSON error list (first element), else a SOAP
// fault, else the raw body as the message. Always gives a SalesforceError.
SalesforceError ParseSalesforceError(std::int64_t statusCode, std::string_view responseBody);

}  // namespace larkspur
