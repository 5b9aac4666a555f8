// The sandbox's HTTP routes, one file per service, and what they share.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data.hpp"
#include "sf_schema.hpp"
#include "state.hpp"

namespace sandbox {

struct Context {
  const Data& data;
  State& state;
  const Schema& schema;  // the org's objects and fields, and the user's access to them
  std::string base_url;  // scheme://127.0.0.1:port, known once the port is bound
  size_t batch_size = 2000;
  // The service whose own port this is ("rmm", "salesforce", "teams"); empty on the port that
  // serves all three and the state.
  std::string service;
};

// The service a path belongs to: "rmm", "salesforce", "teams", "sandbox" or "other".
std::string_view ServiceOf(std::string_view path);

// Counts and records the call, then applies the first matching fault rule (its delay, and its
// answer when it has a status). True when the fault answered and the handler must stop.
bool BeginCall(Context& ctx, const httplib::Request& req, httplib::Response& res,
               std::string_view endpoint, std::string_view id);
// The same for a call about several Ids (a collection upsert's external Ids): a rule with an Id
// applies when the call holds that Id.
// `taken` receives the rule that applied, if any, for what it asks of the answer.
bool BeginCallForAny(Context& ctx, const httplib::Request& req, httplib::Response& res,
                     std::string_view endpoint, const std::vector<std::string>& ids,
                     std::optional<FaultRule>* taken = nullptr);

// Sets the answer of a collection upsert, its results as given, or spoiled as `fault.answer`
// asks (data.hpp).
void AnswerCollection(httplib::Response& res, std::vector<std::string> results,
                      const std::optional<FaultRule>& fault);

// The one path segment that follows `prefix` in the request target as the client sent it,
// percent-decoded; nothing when the target has no such single, non-empty segment.
std::optional<std::string> SegmentAfter(const httplib::Request& req, std::string_view prefix);
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

// The value of a parameter of the request target's query component, decoded as a form value
// ("+" is a space); nothing when the parameter is absent or badly escaped.
std::optional<std::string> QueryParam(const httplib::Request& req, std::string_view name);

// A Salesforce REST call that may go on: its session valid, and within the org's allowance (which
// it spends); otherwise answered as Salesforce answers, and false.
bool AdmitSalesforceCall(Context& ctx, const httplib::Request& req, httplib::Response& res);
// A refusal in Salesforce's shape: [{"message": ..., "errorCode": ...}].
void AnswerSalesforceError(httplib::Response& res, int status, std::string_view code,
                           std::string_view message);

void RegisterRmmRoutes(httplib::Server& server, Context& ctx);
void RegisterSalesforceLogin(httplib::Server& server, Context& ctx);
void RegisterSalesforceRest(httplib::Server& server, Context& ctx);
void RegisterSalesforceDescribe(httplib::Server& server, Context& ctx);
void RegisterTeamsRoutes(httplib::Server& server, Context& ctx);

}  // namespace sandbox
