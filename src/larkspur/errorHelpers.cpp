#include "larkspur/errorHelpers.hpp"

#include <optional>
#include <vector>

#include "larkspur/xml.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/text.hpp"

namespace larkspur {

Error Error::Salesforce(SalesforceError e) {
  std::string text = e.Message;
  return Error(
      std::make_shared<const State>(State{Kind::Salesforce, std::move(text), std::move(e)}));
}

Error Error::Platform(std::string text) {
  return Error(std::make_shared<const State>(State{Kind::Platform, std::move(text), {}}));
}

Error Error::HeldBack(std::string text) {
  return Error(std::make_shared<const State>(State{Kind::HeldBack, std::move(text), {}}));
}

Error Error::Unsuccessful() {
  return Error(
      std::make_shared<const State>(State{Kind::Unsuccessful, "request was unsuccessful", {}}));
}

const std::string& Error::Text() const { return state_->text; }

const SalesforceError* Error::AsSalesforceError() const {
  return state_->kind == Kind::Salesforce ? &state_->salesforce : nullptr;
}

Error ErrAuthentication() {
  return Error(std::make_shared<const Error::State>(
      Error::State{Error::Kind::Authentication, "authentication failure", {}}));
}

namespace {

SalesforceError Formatted(std::int64_t statusCode, std::string message, std::string code) {
  SalesforceError e;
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
  if (platform::json::Decode(responseBody, jsonErr) && !jsonErr.empty()) {
    return Formatted(statusCode, jsonErr.front().Message, jsonErr.front().ErrorCode);
  }
  if (auto xmlErr = DecodeXMLError(responseBody)) {
    return Formatted(statusCode, xmlErr->Message, xmlErr->ErrorCode);
  }
  SalesforceError e;
  e.Message = std::string(responseBody);
  e.HttpCode = statusCode;
  return e;
}

}  // namespace larkspur
