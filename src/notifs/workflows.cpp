#include "notifs/workflows.hpp"

#include <cctype>
#include <chrono>
#include <initializer_list>
#include <utility>

#include "platform/http.hpp"
#include "platform/localtime.hpp"
#include "platform/url.hpp"

namespace notifs {

namespace {

using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

std::string stamp(const Timestamp& t) { return platform::ReportStamp(platform::ToLocal(t.Wall)); }

// A JSON object from its members, built one by one.
Value object(std::initializer_list<std::pair<const char*, Value>> members) {
  Object out;
  for (const auto& [key, value] : members) out.emplace(key, value);
  return out;
}

Value fact(std::string title, std::string value) {
  return object({{"title", Value(std::move(title))}, {"value", Value(std::move(value))}});
}

}  // namespace

bool useWorkflows(const std::string& url) {
  if (TeamsFormat == "workflows") return true;
  auto parsed = platform::url::Parse(url);
  if (!parsed) return false;
  std::string host = parsed->host;
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.rfind(':'));
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host.ends_with(".logic.azure.com") || host.ends_with(".powerplatform.com");
}

workflowsMessage reportCard(const Report& report) {
  auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(report.EndDate.Monotonic -
                                                                       report.BeginDate.Monotonic);
  adaptiveCard card;
  card.Body.push_back(object({{"type", Value("TextBlock")},
                              {"text", Value("Résumé pour la tâche " + report.AppName)},
                              {"weight", Value("bolder")},
                              {"wrap", Value(true)}}));
  Array facts;
  facts.push_back(fact("Objets externes", std::to_string(report.CountOnExternal)));
  facts.push_back(fact("Date de début", stamp(report.BeginDate)));
  facts.push_back(fact("Date de fin", stamp(report.EndDate)));
  facts.push_back(fact("Durée", FormatDuration(duration)));
  card.Body.push_back(object({{"type", Value("FactSet")}, {"facts", Value(std::move(facts))}}));
  workflowsMessage message;
  message.Attachments.push_back({.Content = std::move(card)});
  return message;
}

bool postWorkflowsMessage(const workflowsMessage& message, const std::string& url,
                          platform::PlainLogger& log) {
  auto response = postReport(platform::json::Encode(message), url, log);
  return response && response->status >= 200 && response->status <= 299;
}

}  // namespace notifs
