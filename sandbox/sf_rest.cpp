// The Salesforce REST API: SOQL queries with paging, and the Asset_RMM__c upserts, one record
// at a time or up to 200 through sObject Collections.
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <map>
#include <regex>
#include <thread>

#include "json_writer.hpp"
#include "routes.hpp"
#include "sf_checks.hpp"
#include "soql.hpp"

namespace sandbox {
namespace {

constexpr const char* kJson = "application/json;charset=UTF-8";
constexpr std::string_view kQueryPath = "/services/data/v51.0/query";
// This address begins with kUpdatePrefix as well, so code that tells the two apart has to test the
// longer one first.
constexpr std::string_view kUpsertPrefix =
    "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/";
// Compared with the whole path, not as a prefix, hence no slash at the end.
constexpr std::string_view kCollectionPath =
    "/services/data/v51.0/composite/sobjects/Asset_RMM__c/ExternalID__c";
// Both collection writes refuse a longer list as a whole instead of writing its first part.
constexpr size_t kCollectionLimit = 200;
// Followed by a record's Salesforce Id: a write by Id.
constexpr std::string_view kUpdatePrefix =
    "/services/data/v51.0/sobjects/Asset_RMM__c/";  // records in one collection request

// What KindMatches tells apart in incoming JSON. It is coarser than the schema's types: those that
// KindOf does not list are taken as text.
enum class FieldKind { kText, kReference, kNumber, kBoolean, kDateTime, kDate };

constexpr std::string_view kAssetObject = "Asset_RMM__c";
constexpr std::string_view kExternalIdField = "ExternalID__c";

// The JSON kind a field of the org's schema takes.
FieldKind KindOf(const FieldSpec& field) {
  switch (field.type) {
    case FieldSpec::Type::kLookup:
      return FieldKind::kReference;
    case FieldSpec::Type::kNumber:
      return FieldKind::kNumber;
    case FieldSpec::Type::kCheckbox:
      return FieldKind::kBoolean;
    case FieldSpec::Type::kDateTime:
      return FieldKind::kDateTime;
    case FieldSpec::Type::kDate:
      return FieldKind::kDate;
    default:
      return FieldKind::kText;
  }
}

// The body is a list with a single error object. A null `fields` leaves that member out, while an
// empty list is written as [].
void Error(httplib::Response& res, int status, std::string_view code, std::string_view message,
           const std::vector<std::string>* fields = nullptr) {
  JsonWriter w;
  w.BeginArray().BeginObject();
  w.Key("message").String(message);
  w.Key("errorCode").String(code);
  if (fields) {
    w.Key("fields").BeginArray();
    for (const auto& f : *fields) w.String(f);
    w.EndArray();
  }
  w.EndObject().EndArray();
  res.status = status;
  res.set_content(w.Take(), kJson);
}

bool Authorized(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const std::string header = req.get_header_value("Authorization");
  // The scheme is matched with its case and one space, 7 characters in all. A missing header reads
  // as empty text and gets the same 401 as an invalid session.
  if (header.starts_with("Bearer ") && ctx.state.SessionValid(header.substr(7))) return true;
  Error(res, 401, "INVALID_SESSION_ID", "Session expired or invalid");
  return false;
}

// Salesforce counts every REST call against the org's allowance of the last 24 hours, says on
// each answer where it stands, and refuses every call once it is spent. True when refused.
bool OverAllowance(Context& ctx, httplib::Response& res) {
  const State::ApiCharge charge = ctx.state.ChargeApiCall();
  // Set before the refusal is decided, so the 403 answer carries the usage too.
  res.set_header("Sforce-Limit-Info",
                 "api-usage=" + std::to_string(charge.used) + "/" + std::to_string(charge.limit));
  if (!charge.refused) return false;
  Error(res, 403, "REQUEST_LIMIT_EXCEEDED", "TotalRequests Limit exceeded.");
  return true;
}

// A REST call that may go on: authorised, and within the org's allowance.
bool Admitted(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // The order matters: a call without a valid session stops at the first test and is not charged
  // to the allowance.
  return Authorized(ctx, req, res) && !OverAllowance(ctx, res);
}

// Writes the records from `offset` up to one batch. With 5 records and a batch size of 2, offset 0
// ends at 2 and links to "<cursor>-2", and offset 4 ends at 5 with done true and no link. `cursor`
// is used only when records remain, so it may be empty otherwise.
void AnswerPage(Context& ctx, httplib::Response& res, const std::vector<std::string>& records,
                size_t offset, const std::string& cursor) {
  const size_t end = std::min(records.size(), offset + ctx.batch_size);
  JsonWriter w;
  w.BeginObject();
  // The size of the whole result, not of this page.
  w.Key("totalSize").Int(static_cast<std::int64_t>(records.size()));
  w.Key("done").Bool(end == records.size());
  if (end != records.size()) {
    w.Key("nextRecordsUrl")
        .String(std::string(kQueryPath) + "/" + cursor + "-" + std::to_string(end));
  }
  w.Key("records").BeginArray();
  // The records are finished JSON objects, so they go in raw; written as strings they would be
  // quoted.
  for (size_t i = offset; i < end; ++i) w.Raw(records[i]);
  w.EndArray();
  w.EndObject();
  res.set_content(w.Take(), kJson);
}

void Query(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // Parsed ahead of BeginCall because the account named in the query is one of its arguments. A
  // query that neither parser accepts is reported only after BeginCall and Admitted, so it needs a
  // valid session and is charged like a good one.
  const auto soql = QueryParam(req, "q");
  auto parsed = soql ? ParseQuery(*soql) : std::nullopt;
  // The second parser is tried only when the first gives nothing, so at most one of the two
  // results is set.
  auto assets = soql && !parsed ? ParseAssetsQuery(*soql) : std::nullopt;
  const std::string account =
      parsed ? parsed->account_id : (assets ? assets->account_id.value_or("") : "");
  if (BeginCall(ctx, req, res, "sf.query", account)) return;
  if (!Admitted(ctx, req, res)) return;
  if (!parsed && !assets) {
    return Error(res, 400, "MALFORMED_QUERY",
                 "unexpected query: this org answers only the account and contact queries and "
                 "the queries of computers");
  }
  // Reading `soql` is allowed here because one of the parsers has accepted it, which takes a
  // present parameter.
  if (auto unreadable = UnreadableQueryField(ctx.schema, *soql)) {
    return Error(res, 400, "INVALID_FIELD", *unreadable);
  }
  // Computers in service come from what the org holds now, the others from the data.
  std::vector<std::string> records;
  if (assets) {
    records = ctx.state.AssetRecords(assets->account_id, assets->fields, ctx.schema);
  } else if (parsed->kind == ParsedQuery::Kind::kAssetsInService) {
    records = ctx.state.AssetsInService(std::nullopt);
  } else if (parsed->kind == ParsedQuery::Kind::kAccountAssetsInService) {
    records = ctx.state.AssetsInService(parsed->account_id);

  } else {
    records = SelectRecords(ctx.data, *parsed);
  }
  std::string cursor;
  // The full list is stored only when it exceeds one page; NextPage later reads it back by this
  // cursor. An exact fit, such as 200 records with a batch size of 200, needs none.
  if (records.size() > ctx.batch_size) cursor = ctx.state.StoreCursor(records);
  AnswerPage(ctx, res, records, 0, cursor);
}

// Takes the locator that AnswerPage wrote into nextRecordsUrl and serves the page starting at its
// offset.
void NextPage(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto locator = SegmentAfter(req, std::string(kQueryPath) + "/");
  if (BeginCall(ctx, req, res, "sf.query.next", locator.value_or(""))) return;
  if (!Admitted(ctx, req, res)) return;
  // Cursor and offset, as in "abc-2". The limit of nine digits keeps the number within what
  // std::stoul can return.
  static const std::regex kLocator("([A-Za-z0-9]+)-([0-9]{1,9})");
  std::smatch m;
  std::optional<std::vector<std::string>> records;
  // The match keeps iterators into the locator's text, so `locator` must stay unchanged until the
  // last use of `m`.
  if (locator && std::regex_match(*locator, m, kLocator)) records = ctx.state.Cursor(m[1].str());
  // Records are present only if the pattern matched, so the second group can be read then.
  const size_t offset = records ? std::stoul(m[2].str()) : 0;
  // An offset at or past the end is an error and not an empty page. A bad form and an unknown
  // cursor get the same answer.
  if (!records || offset >= records->size()) {
    return Error(res, 400, "INVALID_QUERY_LOCATOR", "invalid query locator");
  }
  AnswerPage(ctx, res, *records, offset, m[1].str());
}

bool KindMatches(FieldKind kind, simdjson::dom::element value) {
  // Null fits every kind, which lets a write clear a field.
  if (value.is_null()) return true;
  // Static, so the pattern is compiled once and not for each value.
  static const std::regex kDateTime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:?\d{2}))");
  switch (kind) {
    // A reference is only tested for being a string here; CheckReference looks at the Id itself.
    case FieldKind::kText:
    case FieldKind::kReference:
      return value.is_string();
    case FieldKind::kNumber:
      return value.is_number();
    case FieldKind::kBoolean:
      return value.is_bool();
    case FieldKind::kDateTime: {
      std::string_view text;
      // Reading the text fails for a value that is not a string, so a number is refused before the
      // pattern is tried.
      return value.get(text) == simdjson::SUCCESS &&
             std::regex_match(text.begin(), text.end(), kDateTime);
    }
    case FieldKind::kDate: {
      static const std::regex kDate(R"(\d{4}-\d{2}-\d{2})");
      std::string_view text;
      return value.get(text) == simdjson::SUCCESS &&
             std::regex_match(text.begin(), text.end(), kDate);
    }
  }
  return false;
}

// Why a record is refused: the error of a single upsert's answer, or of a collection's entry.
struct Refusal {
  std::string code;
  std::string message;
  // Unset and empty differ in a single answer, where unset drops the "fields" member. In a
  // collection's result both become [].
  std::optional<std::vector<std::string>> fields;
};

// Names one field or none; without `field` the list stays unset.
Refusal Refused(std::string code, std::string message,
                std::optional<std::string_view> field = std::nullopt) {
  Refusal r{std::move(code), std::move(message), std::nullopt};
  if (field) r.fields = std::vector<std::string>{std::string(*field)};
  return r;
}

// The pointer leads into `refusal` and is used only during the call.
void Error(httplib::Response& res, int status, const Refusal& refusal) {
  Error(res, status, refusal.code, refusal.message, refusal.fields ? &*refusal.fields : nullptr);
}

// Checks an account or contact reference; gives the refusal when it fails.
std::optional<Refusal> CheckReference(Context& ctx, std::string_view field, std::string_view id) {
  // An empty Id refers to nothing and is accepted.
  if (id.empty()) return std::nullopt;
  if (field == "ReplacedBy__c") {
    // Looks among the assets the org holds at this moment, unlike accounts and contacts, which
    // come from the loaded data.
    if (ctx.state.AssetWithId(id)) return std::nullopt;
    return Refused("FIELD_INTEGRITY_EXCEPTION",
                   "Replaced By: id value of incorrect type: " + std::string(id), field);
  }
  // Any reference other than ReplacedBy__c and Compte__c is treated as a contact. A lookup to
  // another kind of object needs its own branch.
  const bool account = field == "Compte__c";
  const std::string label = account ? "Compte" : "Contact";
  // The form is tested before the existence, so a malformed Id and an unknown one get different
  // error codes.
  if (!LooksLikeSalesforceId(id)) {
    return Refused("MALFORMED_ID", label + ": id value of incorrect type: " + std::string(id),
                   field);
  }
  const bool exists =
      account ? ctx.data.FindAccount(id) != nullptr : ctx.data.FindContact(id) != nullptr;
  if (!exists) {
    return Refused("FIELD_INTEGRITY_EXCEPTION",
                   label + " ID: id value of incorrect type: " + std::string(id), field);
  }
  return std::nullopt;
}

// The members of `record` that the object takes, as field name -> compact JSON, or the first
// refusal. `skipped` names members that are not fields (a collection record's own).
std::optional<Refusal> CheckAssetFields(Context& ctx, simdjson::dom::object record,
                                        std::map<std::string, std::string>& fields,
                                        std::initializer_list<std::string_view> skipped = {}) {
  // Stops at the first refusal, when `fields` may already hold the members that passed. Callers
  // must not write the map after a refusal.
  for (auto [key, value] : record) {
    if (std::find(skipped.begin(), skipped.end(), key) != skipped.end()) continue;
    // The external Id travels in the address (or the record's own member), not as a field.
    const FieldSpec* field =
        key == kExternalIdField ? nullptr : ctx.schema.Field(kAssetObject, key);
    // Besides unknown names this catches the external Id, unless the caller lists it in `skipped`.
    // A single upsert does not, so its body may not contain ExternalID__c.
    if (field == nullptr) {
      return Refused("INVALID_FIELD",
                     "No such column '" + std::string(key) + "' on sobject of type Asset_RMM__c",
                     key);
    }
    // The kind goes first, so CheckFieldValue sees only null or a value of the fitting JSON kind.
    if (!KindMatches(KindOf(*field), value)) {
      return Refused("JSON_PARSER_ERROR", "Cannot deserialize the value of " + std::string(key),
                     key);
    }
    if (auto refusal = CheckFieldValue(*field, value)) {
      return Refused(std::move(refusal->code), std::move(refusal->message), key);
    }
    std::string_view text;
    // A null reference has no text and skips the lookup.
    if (KindOf(*field) == FieldKind::kReference && value.get(text) == simdjson::SUCCESS) {
      if (auto refusal = CheckReference(ctx, key, text)) return refusal;
    }
    // A null is kept as the text null, which WriteField later reads as absent. If a name occurs
    // twice in the record, the last value stays.
    fields[std::string(key)] = simdjson::minify(value);
  }
  return std::nullopt;
}

// The external Id as a value of its field: the user must be able to set it, within its length.
std::optional<Refusal> CheckExternalId(Context& ctx, std::string_view id) {
  const FieldSpec* field = ctx.schema.Field(kAssetObject, kExternalIdField);
  if (field == nullptr) {
    return Refused("INVALID_FIELD",
                   "No such column 'ExternalID__c' on sobject of type Asset_RMM__c",
                   kExternalIdField);
  }
  // The refusal is built again to add the field's name, which the text check does not supply.
  auto refusal = CheckFieldText(*field, id);
  if (!refusal) return std::nullopt;
  return Refused(std::move(refusal->code), std::move(refusal->message), kExternalIdField);
}

// A write of one record by its Salesforce Id: its fields, its external Id too (a re-key).
void UpdateById(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto record_id = SegmentAfter(req, kUpdatePrefix);
  if (BeginCall(ctx, req, res, "sf.update", record_id.value_or(""))) return;
  if (!Admitted(ctx, req, res)) return;
  if (!record_id) return Error(res, 404, "NOT_FOUND", "The requested resource does not exist");
  // The object and the views taken from it point into the parser, so it has to outlive them.
  simdjson::dom::parser parser;
  simdjson::dom::object body;
  // A simdjson error code is nonzero on failure, and a failed parse carries through to get. Broken
  // JSON and JSON that is not an object therefore share one answer.
  if (parser.parse(req.body).get(body)) {
    return Error(res, 400, "JSON_PARSER_ERROR", "The body must be a JSON object");
  }
  std::map<std::string, std::string> fields;
  // The external Id is skipped here because it is checked separately below, as a new key and not
  // as a field.
  if (auto refusal = CheckAssetFields(ctx, body, fields, {kExternalIdField})) {
    return Error(res, 400, *refusal);
  }
  std::optional<std::string> external_id;
  std::string_view text;
  // Only a string sets a new external Id; otherwise the optional stays empty and no key is passed
  // on.
  if (body[kExternalIdField].get(text) == simdjson::SUCCESS) {
    if (auto refusal = CheckExternalId(ctx, text)) return Error(res, 400, *refusal);
    external_id = std::string(text);
  }
  // Reached only when all checks have passed, so a refused body changes nothing. Success is 204
  // without a body.
  switch (ctx.state.UpdateAssetById(*record_id, external_id, req.body, fields)) {
    case State::UpdateOutcome::kUpdated:
      res.status = 204;
      return;
    case State::UpdateOutcome::kNotFound:
      return Error(res, 404, "NOT_FOUND", "The requested resource does not exist");
    case State::UpdateOutcome::kDuplicate:
      return Error(res, 400, "DUPLICATE_VALUE",
                   "duplicate value found: ExternalID__c duplicates value on record with id",
                   nullptr);
  }
}

void Upsert(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // The sobjects route delivers both kinds of write, and an upsert address matches the shorter
  // prefix too, so the longer one is excluded first. The switch comes before BeginCall because
  // UpdateById makes that call under its own name.
  if (!req.path.starts_with(kUpsertPrefix) && req.path.starts_with(kUpdatePrefix)) {
    return UpdateById(ctx, req, res);
  }
  auto external_id = SegmentAfter(req, kUpsertPrefix);
  if (BeginCall(ctx, req, res, "sf.upsert", external_id.value_or(""))) return;
  if (!Admitted(ctx, req, res)) return;
  if (!external_id) {
    return Error(res, 404, "NOT_FOUND", "The requested resource does not exist");
  }
  simdjson::dom::parser parser;
  simdjson::dom::object body;
  if (parser.parse(req.body).get(body)) {
    return Error(res, 400, "JSON_PARSER_ERROR", "The body must be a JSON object");
  }
  std::map<std::string, std::string> fields;
  // The body is judged before the external Id, so when both are wrong the body's error is the one
  // answered.
  if (auto refusal = CheckAssetFields(ctx, body, fields)) return Error(res, 400, *refusal);
  if (auto refusal = CheckExternalId(ctx, *external_id)) return Error(res, 400, *refusal);
  auto outcome = ctx.state.UpsertAsset(*external_id, req.body, fields);
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(outcome.id);
  w.Key("success").Bool(true);
  w.Key("errors").BeginArray().EndArray();
  w.Key("created").Bool(outcome.created);
  w.EndObject();
  // 201 tells the client that the record is new, 200 that an existing one was changed; the body's
  // "created" says the same.
  res.status = outcome.created ? 201 : 200;
  res.set_content(w.Take(), kJson);
}

// What a fault rule of the single upsert makes of one record of a collection: its errors are
// those of the rule's body when it is a Salesforce error list, else one UNKNOWN_EXCEPTION.
std::vector<Refusal> FaultRefusals(const FaultRule& fault) {
  std::vector<Refusal> out;
  simdjson::dom::parser parser;
  simdjson::dom::array list;
  if (parser.parse(fault.body).get(list) == simdjson::SUCCESS) {
    for (auto item : list) {
      std::string_view code, message;
      // An entry must have both texts; one without them is passed over and does not spoil the
      // rest.
      if (item["errorCode"].get(code) || item["message"].get(message)) continue;
      // The field list starts empty rather than unset, so that the loop below can add to it.
      Refusal r{std::string(code), std::string(message), std::vector<std::string>{}};
      simdjson::dom::array fields;
      if (item["fields"].get(fields) == simdjson::SUCCESS) {
        for (auto f : fields) {
          std::string_view name;
          if (f.get(name) == simdjson::SUCCESS) r.fields->emplace_back(name);
        }
      }
      out.push_back(std::move(r));
    }
  }
  // Also reached when the body is a list with no usable entry. With an empty body the message
  // falls back to the status, for example "HTTP 503".
  if (out.empty()) {
    out.push_back(Refused("UNKNOWN_EXCEPTION", fault.body.empty()
                                                   ? "HTTP " + std::to_string(fault.status)
                                                   : fault.body));
  }
  return out;
}

// The code is written as "statusCode" here, where a single answer says "errorCode". Without errors
// the member is still present, as [].
void WriteErrors(JsonWriter& w, const std::vector<Refusal>& errors) {
  w.Key("errors").BeginArray();
  for (const auto& e : errors) {
    w.BeginObject();
    w.Key("statusCode").String(e.code);
    w.Key("message").String(e.message);
    w.Key("fields").BeginArray();
    if (e.fields) {
      for (const auto& f : *e.fields) w.String(f);
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
}

// One record of a collection upsert on its way through.
struct CollectionRecord {
  std::string external_id;
  std::vector<Refusal> errors;  // empty: the record can be written
  std::string body;             // the record as a single upsert's body would hold it
  std::map<std::string, std::string> fields;
  State::UpsertOutcome outcome;
};

// Checks one record as the single upsert checks its body, the same fault rules included.
void CheckCollectionRecord(Context& ctx, simdjson::dom::element item,
                           const std::map<std::string, int>& id_counts, CollectionRecord& out) {
  simdjson::dom::object record;
  // Each refusal below ends the check, so a record reports the first thing wrong with it, not a
  // full list. Only a fault rule can give several errors.
  if (item.get(record)) {
    out.errors.push_back(Refused("JSON_PARSER_ERROR", "A record must be a JSON object"));
    return;
  }
  simdjson::dom::element id_value;
  std::string_view id;
  // A missing, null or empty external Id is a missing argument. A number or another value that is
  // not text falls to the next test.
  if (record["ExternalID__c"].get(id_value) || id_value.is_null() ||
      (id_value.get(id) == simdjson::SUCCESS && id.empty())) {
    out.errors.push_back(Refused("MISSING_ARGUMENT", "ExternalID__c not specified"));
    return;
  }
  if (id_value.get(id)) {
    out.errors.push_back(Refused("JSON_PARSER_ERROR",
                                 "Cannot deserialize the value of ExternalID__c", "ExternalID__c"));
    return;
  }
  out.external_id = std::string(id);
  // The lookup throws for an unknown key, so the caller must have counted every string external Id
  // of the request. All copies are refused, the first one included: with A, B, A only B can go on.
  if (id_counts.at(out.external_id) > 1) {
    out.errors.push_back(Refused(
        "DUPLICATE_VALUE", "Duplicate external id specified: " + out.external_id, "ExternalID__c"));
    return;
  }
  // A rule of the single upsert tied to this external Id fires here as it would there.
  if (auto fault = ctx.state.TakeRecordFault("sf.upsert", out.external_id)) {
    if (fault->delay_ms > 0) {
      // Sleeps on the request's own thread, so the delays of several records add up.
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    }
    // A status of 0 means a rule that only delays; the record then goes on through the normal
    // checks.
    if (fault->status != 0) {
      out.errors = FaultRefusals(*fault);
      return;
    }
  }
  std::string_view type;
  // The chained lookup fails alike when "attributes" is missing, has no "type", or the type is not
  // text.
  if (record["attributes"]["type"].get(type)) {
    out.errors.push_back(Refused("INVALID_TYPE", "Must send a concrete entity type."));
    return;
  }
  if (type != "Asset_RMM__c") {
    out.errors.push_back(Refused("INVALID_TYPE", "The record's type " + std::string(type) +
                                                     " is not the type of the request, "
                                                     "Asset_RMM__c"));
    return;
  }
  if (auto refusal = CheckAssetFields(ctx, record, out.fields, {"attributes", "ExternalID__c"})) {
    out.errors.push_back(std::move(*refusal));
    return;
  }
  if (auto refusal = CheckExternalId(ctx, out.external_id)) {
    out.errors.push_back(std::move(*refusal));
    return;
  }
  // Rebuilt without the two members that belong only to collection records, so what is stored
  // matches a single upsert of the same fields.
  JsonWriter body;
  body.BeginObject();
  for (auto [key, value] : record) {
    if (key == "attributes" || key == "ExternalID__c") continue;
    body.Key(key).Raw(simdjson::minify(value));
  }
  body.EndObject();
  out.body = body.Take();
}

// The sObject Collections upsert: up to 200 records, each as the single upsert would take it,
// answered with one result per record in the order of the request.
void CollectionUpsert(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.target;
  // The raw target still carries the query string. Without a "?" the whole target is kept.
  path = path.substr(0, path.find('?'));
  const bool known = path == kCollectionPath;
  // The records' external Ids are read first, for the fault rules of the whole request.
  simdjson::dom::parser parser;
  simdjson::dom::object body;
  simdjson::dom::array items;
  // Evaluated left to right: the body is read only after it parsed, and not at all for an unknown
  // address.
  const bool parsed = known && parser.parse(req.body).get(body) == simdjson::SUCCESS &&
                      body["records"].get(items) == simdjson::SUCCESS;
  std::vector<std::string> ids;
  if (parsed) {
    for (auto item : items) {
      std::string_view id;
      // Records whose external Id is not text are left out here; CheckCollectionRecord refuses
      // them one by one.
      if (item["ExternalID__c"].get(id) == simdjson::SUCCESS) ids.emplace_back(id);
    }
  }
  std::optional<FaultRule> fault;
  // The address and the body have been examined by now, but their errors wait until after this
  // call and Admitted. `fault` may be filled here and is handed to AnswerCollection at the end.
  if (BeginCallForAny(ctx, req, res, "sf.collection_upsert", ids, &fault)) return;
  if (!Admitted(ctx, req, res)) return;
  if (!known) return Error(res, 404, "NOT_FOUND", "The requested resource does not exist");
  bool all_or_none = false;
  simdjson::dom::element flag;
  // A missing or null allOrNone counts as false; any other value that is not a boolean refuses the
  // request.
  if (!parsed || (body["allOrNone"].get(flag) == simdjson::SUCCESS && !flag.is_null() &&
                  flag.get(all_or_none) != simdjson::SUCCESS)) {
    return Error(res, 400, "JSON_PARSER_ERROR",
                 "The body must be a JSON object with a \"records\" list and an optional "
                 "boolean \"allOrNone\"");
  }
  if (items.size() > kCollectionLimit) {
    return Error(res, 400, "EXCEEDED_ID_LIMIT",
                 "record limit reached. cannot submit more than 200 records into this call");
  }
  std::map<std::string, int> id_counts;
  for (const auto& id : ids) ++id_counts[id];
  // One slot per item, filled by position, which keeps the results in the order of the request.
  std::vector<CollectionRecord> records(items.size());
  size_t index = 0;
  bool any_failed = false;
  // All records are checked before any is written, so a ReplacedBy__c cannot point to a record
  // that this same request would create.
  for (auto item : items) {
    CheckCollectionRecord(ctx, item, id_counts, records[index]);
    any_failed |= !records[index].errors.empty();
    ++index;
  }
  // With three records of which one is bad, the other two get this error as well. No record is
  // then free of errors, and the list of writes below stays empty.
  if (all_or_none && any_failed) {
    for (auto& r : records) {
      if (r.errors.empty()) {
        r.errors.push_back(Refused("ALL_OR_NONE_OPERATION_ROLLED_BACK",
                                   "Record rolled back because not all records were valid and "
                                   "the request was using AllOrNone header",
                                   std::nullopt));
      }
    }
  }
  std::vector<State::AssetWrite> writes;
  for (const auto& r : records) {
    if (r.errors.empty()) writes.push_back({r.external_id, r.body, r.fields});
  }
  // The valid records go to the state in one call.
  auto outcomes = ctx.state.UpsertAssets(std::move(writes));
  std::vector<std::string> results;
  size_t written = 0;
  for (const auto& r : records) {
    JsonWriter w;
    w.BeginObject();
    if (r.errors.empty()) {
      // There is one outcome per write, not per record, so the index moves only on records that
      // were written. If the second of three failed, the third takes outcomes[1].
      const auto& outcome = outcomes[written++];
      w.Key("id").String(outcome.id);
      w.Key("success").Bool(true);
      WriteErrors(w, r.errors);
      w.Key("created").Bool(outcome.created);
    } else {
      w.Key("success").Bool(false);
      WriteErrors(w, r.errors);
      w.Key("created").Bool(false);
    }
    w.EndObject();
    results.push_back(w.Take());
  }
  AnswerCollection(res, std::move(results), fault);
}

// One record of a collection update by Id: its Id, fields and external Id checked as the write
// by Id checks them, then written; the result's JSON.
std::string UpdateOne(Context& ctx, simdjson::dom::element item) {
  std::vector<Refusal> errors;
  std::string_view type;
  std::string_view id;
  simdjson::dom::object record;
  std::map<std::string, std::string> fields;
  std::optional<std::string> external_id;
  // The tests stop at the first failure, so `record` is not read unless the item is an object. An
  // item that is not an object is reported as a missing type.
  if (item.get(record) || record["attributes"]["type"].get(type) || type != kAssetObject) {
    errors.push_back(Refused("INVALID_TYPE", "Must send a concrete entity type."));
  } else if (record["id"].get(id)) {
    errors.push_back(Refused("MISSING_ARGUMENT", "Id not specified in an update call"));
  } else if (auto refusal =
                 CheckAssetFields(ctx, record, fields, {"attributes", "id", kExternalIdField})) {
    errors.push_back(std::move(*refusal));
  } else {
    std::string_view text;
    if (record[kExternalIdField].get(text) == simdjson::SUCCESS) {
      // A bad external Id adds an error, which keeps the write below from running even though
      // `external_id` is set afterwards.
      if (auto bad = CheckExternalId(ctx, text)) errors.push_back(std::move(*bad));
      external_id = std::string(text);
    }
  }
  if (errors.empty()) {
    // Written at once, before the next record is checked. Earlier records stay written when a
    // later one fails, and a later record can refer to an external Id changed earlier in the
    // request.
    switch (ctx.state.UpdateAssetById(id, external_id, simdjson::minify(record), fields)) {
      case State::UpdateOutcome::kUpdated:
        break;
      case State::UpdateOutcome::kNotFound:
        errors.push_back(Refused("ENTITY_IS_DELETED", "entity is deleted"));
        break;
      case State::UpdateOutcome::kDuplicate:
        errors.push_back(Refused("DUPLICATE_VALUE", "duplicate value found: ExternalID__c"));
        break;
    }
  }
  JsonWriter w;
  w.BeginObject();
  // The Id appears only on success; on a refusal it may not have been read at all.
  if (errors.empty()) w.Key("id").String(id);
  w.Key("success").Bool(errors.empty());
  WriteErrors(w, errors);
  w.EndObject();
  return w.Take();
}

// The sObject Collections update by Id: up to 200 records, each with its "id", answered with one
// result per record in order.
void CollectionUpdate(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  std::optional<FaultRule> fault;
  if (BeginCallForAny(ctx, req, res, "sf.collection_update", {}, &fault)) return;
  if (!Admitted(ctx, req, res)) return;
  simdjson::dom::parser parser;
  simdjson::dom::array items;
  // One failure branch covers broken JSON, a missing "records" and one that is not a list.
  if (parser.parse(req.body)["records"].get(items)) {
    return Error(res, 400, "JSON_PARSER_ERROR",
                 "The body must be a JSON object with a \"records\" list");
  }
  if (items.size() > kCollectionLimit) {
    return Error(res, 400, "EXCEEDED_ID_LIMIT",
                 "record limit reached. cannot submit more than 200 records into this call");
  }
  std::vector<std::string> results;
  // One result per item, a refused one included, so the client can match them by position.
  for (auto item : items) results.push_back(UpdateOne(ctx, item));
  AnswerCollection(res, std::move(results), fault);
}

}  // namespace

// Lets the other handlers of the API use the same admission. It charges the allowance, so it
// should run once per request; on false the error is already in the response.
bool AdmitSalesforceCall(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  return Admitted(ctx, req, res);
}

// Gives other handlers the same error body, without a "fields" member.
void AnswerSalesforceError(httplib::Response& res, int status, std::string_view code,
                           std::string_view message) {
  Error(res, status, code, message);
}

// The handlers hold `ctx` by reference, so it must outlive the server. The patterns ending in .+
// are wide on purpose of the handlers: they take the path apart themselves and answer what they do
// not know with a Salesforce error body.
void RegisterSalesforceRest(httplib::Server& server, Context& ctx) {
  server.Get(std::string(kQueryPath), [&ctx](const auto& req, auto& res) { Query(ctx, req, res); });
  server.Get(std::string(kQueryPath) + "/.+",
             [&ctx](const auto& req, auto& res) { NextPage(ctx, req, res); });
  server.Patch("/services/data/v51\\.0/sobjects/.+",
               [&ctx](const auto& req, auto& res) { Upsert(ctx, req, res); });
  // The bare address is the update by Id; with something after it, the route below takes it as an
  // upsert by external Id.
  server.Patch("/services/data/v51\\.0/composite/sobjects",
               [&ctx](const auto& req, auto& res) { CollectionUpdate(ctx, req, res); });
  server.Patch("/services/data/v51\\.0/composite/sobjects/.+",
               [&ctx](const auto& req, auto& res) { CollectionUpsert(ctx, req, res); });
}

}  // namespace sandbox
