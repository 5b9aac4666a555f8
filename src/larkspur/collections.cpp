/*
 * Turns a list of records into one JSON body, sends it as a single PATCH and matches the answer to
 * the records purely by position. Because of that, an answer is checked for its shape before its
 * results are used, and one of the wrong shape fails the whole request. Failures are logged per
 * record in both cases: with the record's own error, or with the request's error repeated for
 * each. Splitting a long list into requests is left to the caller.
 */
#include "larkspur/collections.hpp"

#include <utility>

#include "larkspur/force.hpp"
#include "platform/json/json_decode.hpp"
#include "platform/url.hpp"

namespace larkspur {

tl::expected<std::string, platform::Error> collectionBody(const std::vector<SObject>& records,
                                                          bool allOrNone) {
  platform::json::Writer writer;
  writer.BeginObject();
  writer.Key("allOrNone");
  writer.Bool(allOrNone);
  writer.Key("records");
  writer.BeginArray();
  for (const SObject& record : records) {
    Table fields = record.makeCopy();
    // The single upsert carries these in its address; here each record names its own.
    fields.insert_or_assign("attributes", Table{{"type", Value(record.Type())}});
    // Written after the copy so that it replaces a field of the same name. The field name comes
    // from the record, while the address uses the caller's `externalIDField`; the two have to
    // agree.
    fields.insert_or_assign(record.ExternalIDFieldName(), Value(record.ExternalID()));
    if (auto written = writeValue(writer, Value(std::move(fields))); !written) {
      return tl::make_unexpected(written.error());
    }
  }
  writer.EndArray();
  writer.EndObject();
  return writer.Take();
}

bool wellFormedAnswer(std::string_view body, size_t records) {
  platform::json::Value answer;
  if (!platform::json::Decode(body, answer)) return false;
  const platform::json::Array* results = answer.AsArray();
  if (results == nullptr || results->size() != records) return false;
  for (const platform::json::Value& result : *results) {
    const platform::json::Object* fields = result.AsObject();
    if (fields == nullptr) return false;
    auto success = fields->find("success");
    if (success == fields->end() || success->second.AsBool() == nullptr) return false;
    // A success needs no errors list; only a failure has to say why, since its first error is what
    // gets logged.
    if (*success->second.AsBool()) continue;
    auto errors = fields->find("errors");
    if (errors == fields->end() || errors->second.AsArray() == nullptr ||
        errors->second.AsArray()->empty()) {
      return false;
    }
  }
  return true;
}

namespace {

// One line per record that failed: its external Id, the error's code and message.
void logFailure(std::string_view type, std::string_view recordKind, const SObject& record,
                std::string_view code, std::string_view message) {
  const platform::LogSubjectScope subject(kService, recordKind.empty() ? type : recordKind,
                                          record.ExternalID());
  logLine("failed to upsert", type, record.ExternalID() + ":", code, message);
}

// Every record of a request that failed as a whole gets the request's error.
void logRequestFailure(std::string_view type, std::string_view recordKind,
                       const std::vector<SObject>& records, const Error& err) {
  // The general code and text stand unless the service answered with a status. A 503 without an
  // error code is logged as "503", one with a code under that code. A request that was never
  // answered, or a refusal with status 0, keeps REQUEST_FAILED and the error's text.
  std::string code = "REQUEST_FAILED";
  std::string message = err.Text();
  if (const platform::Refusal* refused = err.refusal(); refused && refused->status != 0) {
    code = refused->code.empty() ? std::to_string(refused->status) : refused->code;
    if (!refused->message.empty()) message = refused->message;
  }
  for (const SObject& record : records) logFailure(type, recordKind, record, code, message);
}

tl::expected<std::vector<CollectionResult>, Error> sendCollection(
    Client& client, std::string_view type, std::string_view externalIDField,
    const std::vector<SObject>& records, bool allOrNone, std::string_view recordKind) {
  auto body = collectionBody(records, allOrNone);
  if (!body) {
    logLine("failed to convert sobject to json,", body.error().Text());
    return tl::make_unexpected(Error(body.error()));
  }
  const std::string path = "composite/sobjects/" + platform::url::EscapeSegmentStrict(type) + "/" +
                           platform::url::EscapeSegmentStrict(externalIDField);
  const size_t sent = records.size();
  // Marked as repeatable because an upsert by external Id, sent again, finds the same records
  // instead of adding new ones. The shape check travels with the request and copies the count, so
  // it does not depend on `records`.
  auto answer = client.httpRequest(
      "PATCH", client.makeURL(path), std::move(*body), true,
      [sent](const platform::http::Response& r) { return wellFormedAnswer(r.body, sent); },
      recordKind.empty() ? type : recordKind);
  if (!answer) {
    logLine("failed to process http request,", answer.error().Text());
    return tl::make_unexpected(answer.error());
  }
  std::vector<CollectionResult> results;
  if (auto decoded = platform::json::Decode(*answer, results); !decoded) {
    logLine("failed to process response data,", decoded.error().Text());
    return tl::make_unexpected(Error(decoded.error()));
  }
  // The decoded structs are not enough: Success starts as false, so a result lacking the field
  // could pass for a refused record. The second test therefore looks at the generic JSON again.
  // The count is compared first because it decides which message is given.
  if (results.size() != sent || !wellFormedAnswer(*answer, sent)) {
    platform::Error malformed = platform::Error::Decode(
        "the answer is not one result per record: " + std::to_string(results.size()) +
        " results for " + std::to_string(sent) + " records");
    if (results.size() == sent) {
      malformed = platform::Error::Decode(
          "the answer holds a result without a boolean success, or a "
          "failure without its errors");
    }
    logLine("failed to process response data,", malformed.Text());
    return tl::make_unexpected(Error(malformed));
  }
  return results;
}

}  // namespace

Error RecordError(const CollectionResult& result) {
  const CollectionError first = result.Errors.empty() ? CollectionError{} : result.Errors.front();
  const std::string code = first.StatusCode.empty() ? "UNKNOWN" : first.StatusCode;
  // Status 0 marks a refusal inside an answer that as a whole succeeded, so there is no HTTP
  // status to report for the record.
  return Error::Refused(code + " " + first.Message,
                        platform::Refusal{"salesforce", 0, code, first.Message});
}

tl::expected<std::vector<CollectionResult>, Error> UpsertCollection(
    Client& client, std::string_view type, std::string_view externalIDField,
    const std::vector<SObject>& records, bool allOrNone, std::string_view recordKind) {
  auto results = sendCollection(client, type, externalIDField, records, allOrNone, recordKind);
  if (!results) {
    logRequestFailure(type, recordKind, records, results.error());
    return results;
  }
  // Indexing the results by `i` relies on sendCollection, which returns an error unless there are
  // exactly as many results as records.
  for (size_t i = 0; i < records.size(); ++i) {
    const CollectionResult& result = (*results)[i];
    if (result.Success) continue;
    const CollectionError first = result.Errors.empty() ? CollectionError{} : result.Errors.front();
    logFailure(type, recordKind, records[i],
               first.StatusCode.empty() ? "UNKNOWN" : first.StatusCode, first.Message);
  }
  return results;
}

}  // namespace larkspur
