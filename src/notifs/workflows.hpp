#pragma once

// Teams Workflows (Power Automate) webhooks, which replace the retiring incoming webhooks: they
// take only Adaptive Cards, wrapped in a message, and answer 202 with an empty body.

#include <string>
#include <tuple>
#include <vector>

#include "notifs/report.hpp"
#include "notifs/settings.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace notifs {

struct AdaptiveCard {
  std::string Schema = "http://adaptivecards.io/schemas/adaptive-card.json";
  std::string Type = "AdaptiveCard";
  std::string Version = "1.4";
  // Elements of several kinds (TextBlock, FactSet), each a JSON object.
  std::vector<platform::json::Value> Body;

  static constexpr auto JsonFields() {
    using platform::json::F;
    return std::make_tuple(F("$schema", &AdaptiveCard::Schema), F("type", &AdaptiveCard::Type),
                           F("version", &AdaptiveCard::Version), F("body", &AdaptiveCard::Body));
  }
};

struct CardAttachment {
  std::string ContentType = "application/vnd.microsoft.card.adaptive";
  AdaptiveCard Content;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("contentType", &CardAttachment::ContentType),
                           platform::json::F("content", &CardAttachment::Content));
  }
};

// The message a Workflows webhook takes: one Adaptive Card attachment.
struct WorkflowsMessage {
  std::string Type = "message";
  std::vector<CardAttachment> Attachments;

  static constexpr auto JsonFields() {
    return std::make_tuple(platform::json::F("type", &WorkflowsMessage::Type),
                           platform::json::F("attachments", &WorkflowsMessage::Attachments));
  }
};

// Whether the report goes out as an Adaptive Card: the settings' TeamsFormat is "workflows", or
// the address's host is a Workflows one (*.logic.azure.com, *.powerplatform.com).
bool useWorkflows(const Settings& settings, const std::string& url);

// The report as a card: the title in bold, then the facts "Objets externes", "Date de début",
// "Date de fin" and "Durée" with the values of the classic message's text; then, when there are
// any, the failed writes, and for each kind of departure the run was asked for, "Équipements
// retirés" and "Utilisateurs désactivés".
WorkflowsMessage reportCard(const Report& report);

// Posts the card; true when the status is 2xx. Failures are logged as for the classic post: a
// status outside 2xx in two lines (the address reduced to scheme and host, then the body), a
// message that cannot be encoded or a request that cannot be sent as a fatal print.
bool postWorkflowsMessage(platform::http::Transport& transport, const WorkflowsMessage& message,
                          const std::string& url, platform::PlainLogger& log);

}  // namespace notifs
