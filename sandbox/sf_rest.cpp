// The Salesforce REST API: SOQL queries with paging, and the Asset_RMM__c upsert.
#include <simdjson.h>

#include <map>
#include <regex>

#include "json_writer.hpp"
#include "routes.hpp"
#include "soql.hpp"

namespace sandbox {
namespace {

constexpr const char* kJson = "application/json;charset=UTF-8";
constexpr std::string_view kQueryPath = "/services/data/v51.0/query";
constexpr std::string_view kUpsertPrefix =
    "/services/data/v51.0/sobjects/Asset_RMM__c/ExternalID__c/";

enum class FieldKind { kText, kReference, kNumber, kBoolean, kDateTime };

// The fields of Asset_RMM__c that a client may write.
const std::map<std::string_view, FieldKind>& AssetFields() {
  static const std::map<std::string_view, FieldKind> fields = {
      {"Compte__c", FieldKind::kReference},
      {"Contact__c", FieldKind::kReference},
      {"Name", FieldKind::kText},
      {"Domain__c", FieldKind::kText},
      {"CPU__c", FieldKind::kText},
      {"RAM__c", FieldKind::kNumber},
      {"Disk__c", FieldKind::kNumber},
      {"Vendor__c", FieldKind::kText},
      {"Model__c", FieldKind::kText},
      {"Serial__c", FieldKind::kText},
      {"OSName__c", FieldKind::kText},
      {"OSVersion__c", FieldKind::kText},
      {"OSCategory__c", FieldKind::kText},
      {"IsServer__c", FieldKind::kBoolean},
      {"Usernames__c", FieldKind::kText},
      {"RebootNeeded__c", FieldKind::kBoolean},
      {"InstalledDate__c", FieldKind::kDateTime},
      {"LastBootTime__c", FieldKind::kDateTime},
      {"LastReport__c", FieldKind::kDateTime},
      {"PublicIP__c", FieldKind::kText},
      {"VersionAgent__c", FieldKind::kText},
  };
  return fields;
}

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
  if (header.starts_with("Bearer ") && ctx.state.SessionValid(header.substr(7))) return true;
  Error(res, 401, "INVALID_SESSION_ID", "Session expired or invalid");
  return false;
}

void AnswerPage(Context& ctx, httplib::Response& res, const std::vector<std::string>& records,
                size_t offset, const std::string& cursor) {
  const size_t end = std::min(records.size(), offset + ctx.batch_size);
  JsonWriter w;
  w.BeginObject();
  w.Key("totalSize").Int(static_cast<std::int64_t>(records.size()));
  w.Key("done").Bool(end == records.size());
  if (end != records.size()) {
    w.Key("nextRecordsUrl")
        .String(std::string(kQueryPath) + "/" + cursor + "-" + std::to_string(end));
  }
  w.Key("records").BeginArray();
  for (size_t i = offset; i < end; ++i) w.Raw(records[i]);
  w.EndArray();
  w.EndObject();
  res.set_content(w.Take(), kJson);
}

void Query(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto soql = QueryParam(req, "q");
  auto parsed = soql ? ParseQuery(*soql) : std::nullopt;
  if (BeginCall(ctx, req, res, "sf.query", parsed ? parsed->account_id : "")) return;
  if (!Authorized(ctx, req, res)) return;
  if (!parsed) {
    return Error(res, 400, "MALFORMED_QUERY",
                 "unexpected query: this org answers only the account and contact queries");
  }
  std::vector<std::string> records = SelectRecords(ctx.data, *parsed);
  std::string cursor;
  if (records.size() > ctx.batch_size) cursor = ctx.state.StoreCursor(records);
  AnswerPage(ctx, res, records, 0, cursor);
}

void NextPage(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto locator = SegmentAfter(req, std::string(kQueryPath) + "/");
  if (BeginCall(ctx, req, res, "sf.query.next", locator.value_or(""))) return;
  if (!Authorized(ctx, req, res)) return;
  static const std::regex kLocator("([A-Za-z0-9]+)-([0-9]{1,9})");
  std::smatch m;
  std::optional<std::vector<std::string>> records;
  if (locator && std::regex_match(*locator, m, kLocator)) records = ctx.state.Cursor(m[1].str());
  const size_t offset = records ? std::stoul(m[2].str()) : 0;
  if (!records || offset >= records->size()) {
    return Error(res, 400, "INVALID_QUERY_LOCATOR", "invalid query locator");
  }
  AnswerPage(ctx, res, *records, offset, m[1].str());
}

bool KindMatches(FieldKind kind, simdjson::dom::element value) {
  if (value.is_null()) return true;
  static const std::regex kDateTime(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{1,9})?(Z|[+-]\d{2}:?\d{2}))");
  switch (kind) {
    case FieldKind::kText:
    case FieldKind::kReference:
      return value.is_string();
    case FieldKind::kNumber:
      return value.is_number();
    case FieldKind::kBoolean:
      return value.is_bool();
    case FieldKind::kDateTime: {
      std::string_view text;
      return value.get(text) == simdjson::SUCCESS &&
             std::regex_match(text.begin(), text.end(), kDateTime);
    }
  }
  return false;
}

// Checks an account or contact reference; answers the refusal and gives false when it fails.
bool ReferenceValid(Context& ctx, httplib::Response& res, std::string_view field,
                    std::string_view id) {
  if (id.empty()) return true;
  const bool account = field == "Compte__c";
  const std::vector<std::string> fields = {std::string(field)};
  const std::string label = account ? "Compte" : "Contact";
  if (!LooksLikeSalesforceId(id)) {
    Error(res, 400, "MALFORMED_ID", label + ": id value of incorrect type: " + std::string(id),
          &fields);
    return false;
  }
  const bool exists =
      account ? ctx.data.FindAccount(id) != nullptr : ctx.data.FindContact(id) != nullptr;
  if (!exists) {
    Error(res, 400, "FIELD_INTEGRITY_EXCEPTION",
          label + " ID: id value of incorrect type: " + std::string(id), &fields);
    return false;
  }
  return true;
}

void Upsert(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto external_id = SegmentAfter(req, kUpsertPrefix);
  if (BeginCall(ctx, req, res, "sf.upsert", external_id.value_or(""))) return;
  if (!Authorized(ctx, req, res)) return;
  if (!external_id) {
    return Error(res, 404, "NOT_FOUND", "The requested resource does not exist");
  }
  simdjson::dom::parser parser;
  simdjson::dom::object body;
  if (parser.parse(req.body).get(body)) {
    return Error(res, 400, "JSON_PARSER_ERROR", "The body must be a JSON object");
  }
  std::map<std::string, std::string> fields;
  for (auto [key, value] : body) {
    const std::vector<std::string> named = {std::string(key)};
    auto field = AssetFields().find(key);
    if (field == AssetFields().end()) {
      return Error(res, 400, "INVALID_FIELD",
                   "No such column '" + std::string(key) + "' on sobject of type Asset_RMM__c",
                   &named);
    }
    if (!KindMatches(field->second, value)) {
      return Error(res, 400, "JSON_PARSER_ERROR",
                   "Cannot deserialize the value of " + std::string(key), &named);
    }
    std::string_view text;
    if (field->second == FieldKind::kReference && value.get(text) == simdjson::SUCCESS &&
        !ReferenceValid(ctx, res, key, text)) {
      return;
    }
    fields[std::string(key)] = simdjson::minify(value);
  }
  auto outcome = ctx.state.UpsertAsset(*external_id, req.body, fields);
  JsonWriter w;
  w.BeginObject();
  w.Key("id").String(outcome.id);
  w.Key("success").Bool(true);
  w.Key("errors").BeginArray().EndArray();
  w.Key("created").Bool(outcome.created);
  w.EndObject();
  res.status = outcome.created ? 201 : 200;
  res.set_content(w.Take(), kJson);
}

}  // namespace

void RegisterSalesforceRest(httplib::Server& server, Context& ctx) {
  server.Get(std::string(kQueryPath), [&ctx](const auto& req, auto& res) { Query(ctx, req, res); });
  server.Get(std::string(kQueryPath) + "/.+",
             [&ctx](const auto& req, auto& res) { NextPage(ctx, req, res); });
  server.Patch("/services/data/v51\\.0/sobjects/.+",
               [&ctx](const auto& req, auto& res) { Upsert(ctx, req, res); });
}

}  // namespace sandbox
