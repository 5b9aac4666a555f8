#pragma once

// How the run report is posted, read once at start-up.

#include <string>

namespace notifs {

// The report's settings, read once at start-up.
struct Settings {
  // How the report is posted: "classic" (the incoming-webhook message) or "workflows" (an
  // Adaptive Card).
  std::string TeamsFormat = "classic";
};

}  // namespace notifs
