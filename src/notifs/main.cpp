/*
 * Builds the Workflows card or the classic message from the report, as useWorkflows decides, and
 * returns that post's result.
 */
#include "notifs/main.hpp"

#include <utility>

#include "notifs/workflows.hpp"

namespace notifs {

bool Sender::SendTeamsReport(Report report, const std::string& url,
                             platform::PlainLogger& log) const {
  if (useWorkflows(settings_, url)) {
    return postWorkflowsMessage(*transport_, reportCard(report), url, log);
  }
  return postTeamsMessage(*transport_, reportMessage(report), url, log);
}

}  // namespace notifs
