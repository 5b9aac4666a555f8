#pragma once

// The run report's post to Microsoft Teams at the end of the run: the classic message or the
// Workflows card, as the settings and the webhook's address say.

#include <memory>
#include <string>

#include "notifs/report.hpp"
#include "notifs/settings.hpp"
#include "platform/http/transport.hpp"
#include "platform/log.hpp"

namespace notifs {

// What posts the report: the settings, and the transport its request goes through.
class Sender {
 public:
  Sender(std::shared_ptr<platform::http::Transport> transport, Settings settings)
      : transport_(std::move(transport)), settings_(std::move(settings)) {}

  // Posts the report to the webhook `url`, logging on `log`: the message, true when the webhook
  // answered exactly "1"; the card (see useWorkflows), true on a 2xx status.
  bool SendTeamsReport(Report report, const std::string& url,
                       platform::PlainLogger& log = platform::Plain()) const;

 private:
  std::shared_ptr<platform::http::Transport> transport_;
  Settings settings_;
};

}  // namespace notifs
