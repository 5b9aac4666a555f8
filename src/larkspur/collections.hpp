#pragma once

// The sObject Collections upsert: up to 200 records of one type created or updated by their
// external Id in one request, each with its own outcome.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "larkspur/errorHelpers.hpp"
#include "larkspur/sobject.hpp"

namespace larkspur {

// Most records one collection request may carry.
inline constexpr size_t MaxCollectionRecords = 200;

// Why the service refused one record.
struct CollectionError {
  std::string StatusCode;           // "statusCode", e.g. "FIELD_INTEGRITY_EXCEPTION"
  std::string Message;              // "message"
  std::vector<std::string> Fields;  // "fields": the fields at fault, if any

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("statusCode", &CollectionError::StatusCode),
                           platform::json::F("message", &CollectionError::Message),
                           platform::json::F("fields", &CollectionError::Fields));
  }
};

// One record's outcome, in the order of the request's records.
struct CollectionResult {
  std::string ID;
  bool Success = false;
  std::vector<CollectionError> Errors;
  bool Created = false;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("id", &CollectionResult::ID),
                           platform::json::F("success", &CollectionResult::Success),
                           platform::json::F("errors", &CollectionResult::Errors),
                           platform::json::F("created", &CollectionResult::Created));
  }
};

// The request's body: {"allOrNone":…,"records":[…]}, each record its upsert fields (as a single
// upsert sends them) with "attributes":{"type":…} and its external-Id field and value.
tl::expected<std::string, platform::Error> collectionBody(const std::vector<SObject>& records,
                                                          bool allOrNone);

// Whether a 2xx answer to a request of `records` records is what the service sends: a list of
// exactly one object per record, each with a boolean "success", and a non-empty "errors" list
// when it is false. Anything else (cut short, rewritten on the way) says nothing about which
// record was written.
bool wellFormedAnswer(std::string_view body, size_t records);

// Upserts the records (all of type `type`, keyed by the field `externalIDField`) with one PATCH
// through `client`, as a request that may be sent twice. Gives one outcome per record, in order;
// a failed request (refused, not sent, an answer that is not well formed) is an error. Each record
// that failed, alone or with its whole request, gets one line naming its external Id with the
// error's code and message. `recordKind` describes the write to the transport's layers (the dry
// run's plan); empty: the type.
// A record's refusal in a collection's answer as an error: its first error's code and message
// (the code "UNKNOWN" when it has none), as the line that logs it gives them.
Error RecordError(const CollectionResult& result);

tl::expected<std::vector<CollectionResult>, Error> UpsertCollection(
    Client& client, std::string_view type, std::string_view externalIDField,
    const std::vector<SObject>& records, bool allOrNone = false, std::string_view recordKind = {});

}  // namespace larkspur
