/*
 * Chooses between the classic message and an Adaptive Card, builds the card from a report and
 * posts it. reportCard fills a title block and a list of facts, adding the optional facts only
 * when the report has something for them. postWorkflowsMessage shares postReport, and so its
 * logging, with the classic post but judges success by the status.
 */
#include "notifs/workflows.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <utility>

#include "platform/strings.hpp"
#include "platform/url.hpp"

namespace notifs {

namespace {

using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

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

bool useWorkflows(const Settings& settings, const std::string& url) {
  // Only "workflows" settles the choice here; with another value, "classic" included, the host
  // still decides.
  if (settings.TeamsFormat == "workflows") return true;
  auto parsed = platform::url::Parse(url);
  if (!parsed) return false;
  std::string host = parsed->host;
  // Drops a port: "a.logic.azure.com:443" becomes "a.logic.azure.com". Without a colon rfind gives
  // npos and the host stays whole. A bracketed IPv6 address is left alone because its own colons
  // would be cut.
  if (!host.empty() && host.front() != '[') host = host.substr(0, host.rfind(':'));
  host = platform::ToLower(host);
  // The leading dot asks for a subdomain: neither "logic.azure.com" itself nor "mylogic.azure.com"
  // matches.
  return host.ends_with(".logic.azure.com") || host.ends_with(".powerplatform.com");
}

WorkflowsMessage reportCard(const Report& report) {
  const ReportTimes times = timesOf(report);
  AdaptiveCard card;
  card.Body.push_back(object({{"type", Value("TextBlock")},
                              {"text", Value(reportTitle(report))},
                              {"weight", Value("bolder")},
                              {"wrap", Value(true)}}));
  Array facts;
  facts.push_back(fact("Objets externes", std::to_string(report.CountOnExternal)));
  facts.push_back(fact("Date de début", times.Begin));
  facts.push_back(fact("Date de fin", times.End));
  facts.push_back(fact("Durée", times.Duration));
  if (std::string failed = failedWritesText(report.Failed); !failed.empty()) {
    facts.push_back(fact("Écritures en échec", std::move(failed)));
  }
  // One test on the sum covers both counts, so a run with held writes and no failed ones still
  // gets these two facts.
  if (report.WritesFailed + report.WritesHeld > 0) {
    facts.push_back(
        fact("Écritures non abouties", failedAndHeldText(report.WritesFailed, report.WritesHeld)));
    facts.push_back(fact("Raisons principales", reasonsText(report.TopReasons)));
  }
  if (report.Excluded) {
    // The plural "s" starts at 2, as French has it: 0 accounts and 3 assets give "0 compte, 3
    // équipements".
    facts.push_back(fact(
        "Exclus", fmt::format("{} compte{}, {} équipement{}", report.Excluded->Accounts,
                              report.Excluded->Accounts > 1 ? "s" : "", report.Excluded->Assets,
                              report.Excluded->Assets > 1 ? "s" : "")));
  }
  if (report.Unchanged) facts.push_back(fact("Unchanged", unchangedText(*report.Unchanged)));
  if (report.Serials) facts.push_back(fact("Numéros de série", serialText(*report.Serials)));
  if (report.Retired.Shown)
    facts.push_back(fact("Équipements retirés", departureText(report.Retired)));
  if (report.Disabled.Shown) {
    facts.push_back(fact("Utilisateurs désactivés", departureText(report.Disabled)));
  }
  if (report.FatalEvent) {
    facts.push_back(fact("Résultat", "échec : un événement fatal, que LOG_LEVEL ne montre pas"));
  }
  // The facts are moved into the card here, so a new fact has to be appended above this line.
  card.Body.push_back(object({{"type", Value("FactSet")}, {"facts", Value(std::move(facts))}}));
  WorkflowsMessage message;
  // ContentType is not named, so it keeps its default, the Adaptive Card media type.
  message.Attachments.push_back({.Content = std::move(card)});
  return message;
}

bool postWorkflowsMessage(platform::http::Transport& transport, const WorkflowsMessage& message,
                          const std::string& url, platform::PlainLogger& log) {
  auto response = postReport(transport, platform::json::Encode(message), url, log);
  // No answer counts as failure. The body is not looked at, unlike the "1" that postTeamsMessage
  // expects.
  return response && response->status >= 200 && response->status <= 299;
}

}  // namespace notifs
