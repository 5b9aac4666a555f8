/*
 * Reduces the different forms of a Salesforce refusal to one SalesforceError, then to the job's
 * common Error. The parser tries the most specific form first and falls back to the raw body, so a
 * caller gets a usable text even from a proxy's HTML page.
 */
#include "larkspur/errorHelpers.hpp"

#include <optional>
#include <vector>

#include "larkspur/xml.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/text.hpp"

namespace larkspur {

Error Refused(SalesforceError e) {
  const std::int64_t status = e.HttpCode;
  const bool transient =
      status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
  // The full text becomes the error's message, while the service's own code and message go into
  // the refusal, where callers can read them separately.
  return Error::Refused(std::move(e.Message),
                        platform::Refusal{"salesforce", static_cast<long>(status),
                                          std::move(e.ErrorCode), std::move(e.ErrorMessage)},
                        transient);
}

Error Unsuccessful() {
  return Error::Refused("request was unsuccessful", platform::Refusal{"salesforce", 0, {}, {}});
}

Error ErrAuthentication() { return Error("authentication failure"); }

namespace {

SalesforceError Formatted(std::int64_t statusCode, std::string message, std::string code) {
  SalesforceError e;
  // The text has to be built before the moves below, which empty `code` and `message`.
  e.Message = platform::Sprintf("[larkspur] Error. http code: %v Error Message:  %v Error Code: %v",
                                statusCode, message, code);
  e.HttpCode = statusCode;
  e.ErrorCode = std::move(code);
  e.ErrorMessage = std::move(message);
  return e;
}

std::optional<XmlError> DecodeXMLError(std::string_view body) {
  pugi::xml_document doc;
  if (!xml::Load(doc, body)) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  return XmlError{xml::PathText(root, {"Body", "Fault", "faultstring"}),
                  xml::PathText(root, {"Body", "Fault", "faultcode"})};
}

}  // namespace

SalesforceError ParseSalesforceError(std::int64_t statusCode, std::string_view responseBody) {
  std::vector<JsonErrorItem> jsonErr;
  // An empty JSON list decodes but has no first element, so it goes on to the later forms.
  if (platform::json::Decode(responseBody, jsonErr) && !jsonErr.empty()) {
    return Formatted(statusCode, jsonErr.front().Message, jsonErr.front().ErrorCode);
  }
  if (auto xmlErr = DecodeXMLError(responseBody)) {
    return Formatted(statusCode, xmlErr->Message, xmlErr->ErrorCode);
  }
  // ErrorCode and ErrorMessage stay empty here, which tells callers that the service's own code is
  // unknown.
  SalesforceError e;
  e.Message = std::string(responseBody);
  e.HttpCode = statusCode;
  return e;
}

}  // namespace larkspur
