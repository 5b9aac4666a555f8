// The sandbox's command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

struct Options {
  enum class Mode { kServe, kGenerate, kSummary, kJobEnv, kHelp };
  Mode mode = Mode::kServe;
  std::string data_file;
  std::string cert_file;
  std::string key_file;
  int port = 0;
  int latency_ms = 0;
  size_t batch_size = 2000;
  // --generate ACCOUNTS AGENTS CONTACTS
  long generate_accounts = 0;
  long generate_agents = 0;
  long generate_contacts = 0;
  // --summary URL [--cacert FILE]
  std::string summary_url;
  std::string ca_cert_file;
  // --job-env BASE_URL --data FILE
  std::string job_env_url;
  // With --job-env: --auth password|client-credentials|jwt, --teams classic|workflows.
  std::string job_auth;
  std::string job_teams;
};

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace sandbox
