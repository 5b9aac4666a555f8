#include "options.hpp"

#include <charconv>

namespace sandbox {

const char* const kUsage =
    "usage: brindlesync-sandbox --data FILE [--port N] [--cert FILE --key FILE]\n"
    "                           [--latency-ms N] [--batch-size N]\n"
    "       brindlesync-sandbox --generate ACCOUNTS AGENTS CONTACTS > data.json\n"
    "       brindlesync-sandbox --summary BASE_URL [--cacert FILE]\n"
    "       brindlesync-sandbox --job-env BASE_URL --data FILE\n"
    "                           [--auth password|client-credentials|jwt]\n"
    "                           [--teams classic|workflows]\n"
    "Serves the RMM server (/rmm/), Salesforce (/services/) and a Teams webhook (/teams/)\n"
    "on 127.0.0.1; GET /_sandbox/state reports what it holds and received.\n";

namespace {

bool ToNumber(const std::string& text, long min, long max, long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && out >= min && out <= max;
}

}  // namespace

std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  auto value = [&](size_t& i, std::string& out) {
    if (i + 1 >= args.size()) {
      error = args[i] + " needs a value";
      return false;
    }
    out = args[++i];
    return true;
  };
  auto number = [&](size_t& i, long min, long max, long& out) {
    std::string text;
    if (!value(i, text)) return false;
    if (!ToNumber(text, min, max, out)) {
      error = args[i - 1] + ": not a number in range: " + text;
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    long n = 0;
    bool ok = true;
    if (a == "--help" || a == "-h") {
      o.mode = Options::Mode::kHelp;
    } else if (a == "--data") {
      ok = value(i, o.data_file);
    } else if (a == "--cert") {
      ok = value(i, o.cert_file);
    } else if (a == "--key") {
      ok = value(i, o.key_file);
    } else if (a == "--cacert") {
      ok = value(i, o.ca_cert_file);
    } else if (a == "--port") {
      ok = number(i, 0, 65535, n);
      o.port = static_cast<int>(n);
    } else if (a == "--latency-ms") {
      ok = number(i, 0, 600000, n);
      o.latency_ms = static_cast<int>(n);
    } else if (a == "--batch-size") {
      ok = number(i, 1, 1000000000, n);
      o.batch_size = static_cast<size_t>(n);
    } else if (a == "--generate") {
      o.mode = Options::Mode::kGenerate;
      ok = number(i, 0, 10000000, o.generate_accounts) &&
           number(i, 0, 10000000, o.generate_agents) && number(i, 0, 10000000, o.generate_contacts);
    } else if (a == "--job-env") {
      o.mode = Options::Mode::kJobEnv;
      ok = value(i, o.job_env_url);
    } else if (a == "--auth") {
      ok = value(i, o.job_auth);
    } else if (a == "--teams") {
      ok = value(i, o.job_teams);
    } else if (a == "--summary") {
      o.mode = Options::Mode::kSummary;
      ok = value(i, o.summary_url);
    } else {
      error = "unknown argument: " + a;
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  const bool auth_ok = o.job_auth.empty() || o.job_auth == "password" ||
                       o.job_auth == "client-credentials" || o.job_auth == "jwt";
  const bool teams_ok =
      o.job_teams.empty() || o.job_teams == "classic" || o.job_teams == "workflows";
  if (!auth_ok || !teams_ok) {
    error = "--auth takes password, client-credentials or jwt; --teams classic or workflows";
    return std::nullopt;
  }
  if (o.mode == Options::Mode::kServe || o.mode == Options::Mode::kJobEnv) {
    if (o.data_file.empty()) {
      error = "--data FILE is required";
      return std::nullopt;
    }
    if (o.cert_file.empty() != o.key_file.empty()) {
      error = "--cert and --key go together";
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace sandbox
