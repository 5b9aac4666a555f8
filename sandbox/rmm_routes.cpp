// The RMM server: token login, agent and user lists, organisation and user writes.
#include <simdjson.h>

#include "json_writer.hpp"
#include "routes.hpp"

namespace sandbox {
namespace {

// With a charset parameter the HTTP library leaves the answer uncompressed. Otherwise it answers
// a client that accepts "br" with Brotli at its highest quality: some 300 ms of CPU per 50 KB,
// which would make the stand-in, not the job, the slow side of every run.
constexpr const char* kJson = "application/json; charset=utf-8";

// Writes the answer but can't end the handler, so callers return right after it.
void JsonError(httplib::Response& res, int status, std::string_view message) {
  JsonWriter w;
  w.BeginObject().Key("error").String(message).EndObject();
  res.status = status;
  res.set_content(w.Take(), kJson);
}

// On false the 401 is already written, and the caller has only to return.
bool Authorized(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("X-Connect-Token") &&
      ctx.state.RmmTokenValid(req.get_header_value("X-Connect-Token"))) {
    return true;
  }
  JsonError(res, 401, "missing or invalid X-Connect-Token");
  return false;
}

// The records are JSON text already and are joined as they are; quoting them again would turn
// objects into strings. No records give "[]". The status is left unset, which the HTTP library
// sends as 200.
void AnswerList(httplib::Response& res, const std::vector<std::string>& records) {
  std::string body = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) body += ',';
    body += records[i];
  }
  body += ']';
  res.set_content(body, kJson);
}

void Login(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  if (BeginCall(ctx, req, res, "rmm.login", "")) return;
  simdjson::dom::parser parser;
  simdjson::dom::object form;
  // Errors convert to true here, so this catches both broken JSON and a valid value that isn't an
  // object.
  if (parser.parse(req.body).get(form)) return JsonError(res, 400, "body must be a JSON object");
  std::string_view email, password;
  // The order matters: each view is compared only after its get() has succeeded. Both point into
  // `parser`, which has to live until then.
  if (form["email"].get(email) || form["password"].get(password) ||
      email != ctx.data.credentials.rmm_email || password != ctx.data.credentials.rmm_password) {
    return JsonError(res, 401, "invalid credentials");
  }
  JsonWriter w;
  w.BeginObject().Key("token").String(ctx.state.IssueRmmToken()).EndObject();
  res.set_content(w.Take(), kJson);
}

void ListAgents(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  // Read before BeginCall, which takes the Id for its record and its fault rules. The missing Id
  // is refused only after the token check, so a caller without a token gets 401 either way.
  auto org = SegmentAfter(req, "/rmm/v1/inventory/agents/");
  if (BeginCall(ctx, req, res, "rmm.agents", org.value_or(""))) return;
  if (!Authorized(ctx, req, res)) return;
  if (!org) return JsonError(res, 404, "no such organization");
  std::vector<std::string> agents;
  // An organisation the data doesn't know gives an empty list rather than a 404, which is kept for
  // an address without a usable Id.
  if (auto it = ctx.data.organisations.find(*org); it != ctx.data.organisations.end()) {
    for (const auto& agent : it->second.agents) agents.push_back(agent.json);
  }
  AnswerList(res, agents);
}

void ListUsers(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  const auto org = QueryParam(req, "org_id");
  if (BeginCall(ctx, req, res, "rmm.users.list", org.value_or(""))) return;
  if (!Authorized(ctx, req, res)) return;
  if (!org) return JsonError(res, 400, "org_id is required");
  AnswerList(res, ctx.state.UsersOf(*org));
}

// Both writes: the JSON object in the body replaces what the Id in the address held.
void Write(Context& ctx, const httplib::Request& req, httplib::Response& res,
           std::string_view endpoint, std::string_view prefix) {
  auto id = SegmentAfter(req, prefix);
  if (BeginCall(ctx, req, res, endpoint, id.value_or(""))) return;
  if (!Authorized(ctx, req, res)) return;
  if (!id) return JsonError(res, 404, "no Id in the address");
  simdjson::dom::parser parser;
  simdjson::dom::object record;
  if (parser.parse(req.body).get(record)) return JsonError(res, 400, "body must be a JSON object");
  std::string json = simdjson::minify(record);
  bool created = false;
  // The endpoint name also picks the kind of record: "rmm.company" writes an organisation and any
  // other name a user, so it must stay equal to the text passed at registration.
  if (endpoint == "rmm.company") {
    created = ctx.state.WriteOrganisation(*id, req.body, std::move(json));
  } else {
    std::string_view org;
    // A user without a text id_organization is still written, under an empty organisation.
    if (record["id_organization"].get(org)) org = {};
    created = ctx.state.WriteUser(*id, std::string(org), req.body, std::move(json));
  }
  JsonWriter w;
  w.BeginObject().Key("id").String(*id).Key("created").Bool(created).EndObject();
  res.set_content(w.Take(), kJson);
}

}  // namespace

void RegisterRmmRoutes(httplib::Server& server, Context& ctx) {
  // These handlers hold `ctx` by reference, so it must live as long as the server can call them.
  server.Post("/rmm/auth/login", [&ctx](const auto& req, auto& res) { Login(ctx, req, res); });
  server.Get("/rmm/v1/inventory/agents/.+",
             [&ctx](const auto& req, auto& res) { ListAgents(ctx, req, res); });
  server.Get("/rmm/v1/users/detail",
             [&ctx](const auto& req, auto& res) { ListUsers(ctx, req, res); });
  // The path pattern and the prefix passed to Write must agree, because SegmentAfter finds the Id
  // by that prefix; if only one changed, the request would end in a 404.
  server.Post("/rmm/v1/company/nologo/.+", [&ctx](const auto& req, auto& res) {
    Write(ctx, req, res, "rmm.company", "/rmm/v1/company/nologo/");
  });
  server.Post("/rmm/v1/users/nologo/.+", [&ctx](const auto& req, auto& res) {
    Write(ctx, req, res, "rmm.users.write", "/rmm/v1/users/nologo/");
  });
}

}  // namespace sandbox
