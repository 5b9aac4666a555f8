// The sandbox's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sf_schema.hpp"

namespace sandbox {

// Where the job reaches each service: one address for the three, or one each.
struct ServiceURLs {
  std::string rmm;
  std::string salesforce;
  std::string teams;
};

struct Options {
  enum class Mode { kServe, kGenerate, kSummary, kJobEnv, kHelp };
  Mode mode = Mode::kServe;
  std::string data_file;
  std::string cert_file;
  std::string key_file;
  int port = 0;
  // --latency-ms N: every answer waits N ms. --latency-ms rmm=N,salesforce=N,teams=N: each
  // named service its own (latency_ms stays 0; services not named, the state included, 0).
  int latency_ms = 0;
  std::optional<std::map<std::string, int>> service_latency_ms;
  size_t batch_size = 2000;
  // --metadata DIR: the Salesforce DX package folder whose objects, fields and permission sets
  // make the org's schema; the checkout's salesforce/force-app by default.
  std::string metadata_dir;
  // --drop-field OBJ.FIELD, --read-only-field OBJ.FIELD (each as often as needed),
  // --ordinary-external-id: mistakes planted in that schema.
  SchemaChanges schema_changes;
  // --port-per-service: each service also listens on a port of its own (see Serve).
  bool port_per_service = false;
  // --received-limit N|all: requests kept in full in the state's `received`; nullopt keeps all.
  std::optional<size_t> received_limit = 10000;
  // --seed N: tokens, sessions and cursor names follow from N rather than from chance.
  std::optional<std::uint64_t> seed;
  // --api-limit N: the org's daily allowance of REST calls; --api-used N: those spent already,
  // by other integrations, when the sandbox starts.
  std::int64_t api_limit = 100000;
  std::int64_t api_used = 0;
  // --generate ACCOUNTS AGENTS CONTACTS
  long generate_accounts = 0;
  long generate_agents = 0;
  long generate_contacts = 0;
  // --overlong N (with --generate): N agents report values longer than their fields take.
  long generate_overlong = 0;
  // --summary URL [--cacert FILE]
  std::string summary_url;
  std::string ca_cert_file;
  // --job-env BASE_URL --data FILE, or --job-env rmm=URL,salesforce=URL,teams=URL --data FILE
  ServiceURLs job_env_urls;
  // With --job-env: --auth password|client-credentials|jwt, --teams classic|workflows.
  std::string job_auth;
  std::string job_teams;

  // The latency of a service as ServiceOf names it ("rmm", "salesforce", "teams", ...).
  int LatencyMs(std::string_view service) const;
  bool AnyLatency() const;
};

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error);

extern const char* const kUsage;

}  // namespace sandbox
