#pragma once

// The RMM client's settings, read once at start-up and only read afterwards.

#include <string>

namespace rmm {

struct Settings {
  std::string MainURL;  // base address of the RMM server, always ending in "/"
  std::string Username;
  std::string Password;
};

}  // namespace rmm
