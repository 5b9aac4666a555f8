#pragma once

// The errors of the Salesforce client. Every operation of the package returns its failure as an
// `Error` value; callers print its Text() and may look at the Salesforce details of a refusal.

#include <cstdint>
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

// An error of the package: the job's one error value. A refusal of the service is of the kind
// Refused, with the status, errorCode and message of SalesforceError as its refusal().
using Error = platform::Error;

// The refusal of the service, as an Error (its text the refusal's Message); transient for the
// statuses after which a later try may be taken (429, 500, 502, 503, 504).
Error Refused(SalesforceError e);
// "request was unsuccessful": a 2xx upsert answer without success or Id, a refusal with no code.
Error Unsuccessful();
// "authentication failure": a query without a session.
Error ErrAuthentication();

// Turns a refused answer into a SalesforceError: a JSON error list (first element), else a SOAP
// fault, else the raw body as the message. Always gives a SalesforceError.
SalesforceError ParseSalesforceError(std::int64_t statusCode, std::string_view responseBody);

}  // namespace larkspur
