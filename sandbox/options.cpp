/*
 * Turns the command-line arguments into one Options value, or into an error text and no value.
 * ParseOptions walks the arguments once from left to right, with local helpers that move the
 * shared index past each value they take. Rules that span several options are checked only after
 * the walk, so those options may come in any order. The service=value lists have parsers of their
 * own, and LatencyMs and AnyLatency later answer from whichever latency form came last.
 */
#include "options.hpp"

#include <charconv>
#include <limits>

#include "sf_schema.hpp"

namespace sandbox {

// The defaults quoted here are plain text; the ones in effect are the member initialisers of
// Options, so a change has to be made in both places.
const char* const kUsage =
    "usage: brindlesync-sandbox --data FILE [--port N] [--cert FILE --key FILE]\n"
    "                           [--latency-ms N | --latency-ms rmm=N,salesforce=N,teams=N]\n"
    "                           [--batch-size N] [--metadata DIR] [--port-per-service]\n"
    "                           [--received-limit N|all] [--seed N]\n"
    "                           [--api-limit N] [--api-used N]\n"
    "                           [--drop-field OBJ.FIELD] [--read-only-field OBJ.FIELD]\n"
    "                           [--ordinary-external-id]\n"
    "       brindlesync-sandbox --generate ACCOUNTS AGENTS CONTACTS [--overlong N] > data.json\n"
    "       brindlesync-sandbox --summary BASE_URL [--cacert FILE]\n"
    "       brindlesync-sandbox --job-env BASE_URL|rmm=URL,salesforce=URL,teams=URL\n"
    "                           --data FILE\n"
    "                           [--auth password|client-credentials|jwt]\n"
    "                           [--teams classic|workflows]\n"
    "Serves the RMM server (/rmm/), Salesforce (/services/) and a Teams webhook (/teams/)\n"
    "on 127.0.0.1; GET /_sandbox/state reports what it holds and received.\n"
    "--latency-ms N holds every answer N ms after its request was read; with service=N pairs\n"
    "each named service gets its own latency and the others none.\n"
    "--metadata DIR: the Salesforce DX package folder (force-app) whose objects, fields and\n"
    "permission sets Salesforce answers by; the checkout's salesforce/force-app by default.\n"
    "--port-per-service serves each service on a port of its own as well.\n"
    "--api-limit N (default 100000) is the org's daily allowance of REST calls, of which\n"
    "--api-used N (default 0) are spent when it starts; past it every call is refused with\n"
    "403 REQUEST_LIMIT_EXCEEDED.\n"
    "--drop-field OBJ.FIELD leaves a field out of the org, --read-only-field OBJ.FIELD lets the\n"
    "user read it but not edit it (both as often as needed), --ordinary-external-id makes\n"
    "Asset_RMM__c.ExternalID__c an ordinary field (neither external Id nor unique).\n";

namespace {

// Accepts only a whole decimal number: "5x" stops short of `end`, and empty text, a leading space
// or a "+" fails to parse. A number out of range has already been stored in `out` when this
// returns false, so callers must go by the result.
bool ToNumber(const std::string& text, long min, long max, long& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end && out >= min && out <= max;
}

constexpr long kMaxLatencyMs = 600000;

// "rmm=5,salesforce=20,teams=0": each service at most once, each latency in range.
bool ParseServiceLatencies(const std::string& text, std::map<std::string, int>& out) {
  // Takes one pair per round. In "rmm=5,teams=0" the comma is at 5, so the first pair is "rmm=5"
  // and the next round starts at 6. On false, `out` may hold the pairs read so far.
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Without a further comma the length is huge, and substr cuts it to the rest of the text.
    const std::string pair = text.substr(start, comma - start);
    const size_t eq = pair.find('=');
    long ms = 0;
    // This also rejects a trailing comma, which leaves an empty last pair.
    if (eq == std::string::npos) return false;
    const std::string name = pair.substr(0, eq);
    if ((name != "rmm" && name != "salesforce" && name != "teams") || out.count(name) != 0 ||
        !ToNumber(pair.substr(eq + 1), 0, kMaxLatencyMs, ms)) {
      return false;
    }
    out[name] = static_cast<int>(ms);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// "rmm=URL,salesforce=URL,teams=URL", each once; or one URL for the three.
bool ParseServiceURLs(const std::string& text, ServiceURLs& out) {
  // An "=" anywhere selects the list form, so a single address given for all three must not
  // contain one.
  if (text.find('=') == std::string::npos) {
    out = {text, text, text};
    return !text.empty();
  }
  std::map<std::string, std::string> urls;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string pair = text.substr(start, comma - start);
    // Only the first "=" separates, so an address in a list may hold "=" itself, but not a comma,
    // which ends the pair.
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = pair.substr(0, eq);
    if ((name != "rmm" && name != "salesforce" && name != "teams") || urls.count(name) != 0 ||
        eq + 1 == pair.size()) {
      return false;
    }
    urls[name] = pair.substr(eq + 1);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Names are limited to three and can't repeat, so a count of three proves that each one was
  // given.
  if (urls.size() != 3) return false;
  out = {urls["rmm"], urls["salesforce"], urls["teams"]};
  return true;
}

}  // namespace

// Once there are per-service latencies they decide alone: with "rmm=5", rmm gets 5 and every other
// service 0, whatever latency_ms holds.
int Options::LatencyMs(std::string_view service) const {
  if (!service_latency_ms) return latency_ms;
  auto it = service_latency_ms->find(std::string(service));
  return it == service_latency_ms->end() ? 0 : it->second;
}

// A list made up of zeros counts as no latency, just as a plain 0 does.
bool Options::AnyLatency() const {
  if (!service_latency_ms) return latency_ms > 0;
  for (const auto& [service, ms] : *service_latency_ms) {
    if (ms > 0) return true;
  }
  return false;
}

// Stops at the first bad argument, with its reason in `error`; on success `error` is left as it
// was. When a single-value option is repeated the last one wins, while the field options add up.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options o;
  // Set before the walk, so that --metadata can replace it.
  o.metadata_dir = DefaultMetadataDir();
  // Advances the caller's loop index onto the value, so the loop's own ++i then goes on to the
  // next option.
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
      // value() has already moved `i` onto the rejected text, so the argument before it is at i -
      // 1.
      error = args[i - 1] + ": not a number in range: " + text;
      return false;
    }
    return true;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    // Bound before any helper moves `i`, so `a` still names the option after its value has been
    // taken.
    const std::string& a = args[i];
    long n = 0;
    bool ok = true;
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a later bad argument still fails, and a later option that
      // sets a mode replaces this one.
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
      // Stored even when number() failed; that does no harm, because the check at the end of the
      // loop body then discards the whole Options.
      o.port = static_cast<int>(n);
    } else if (a == "--latency-ms") {
      std::string text;
      ok = value(i, text);
      if (ok && text.find('=') != std::string::npos) {
        std::map<std::string, int> latencies;
        ok = ParseServiceLatencies(text, latencies);
        if (ok) {
          // The two latency forms exclude each other: each one clears what the other set, so the
          // last on the command line counts.
          o.latency_ms = 0;
          o.service_latency_ms = std::move(latencies);
        } else {
          error =
              "--latency-ms: not N or rmm=N,salesforce=N,teams=N (each at most once, N from "
              "0 to 600000): " +
              text;
        }
      } else if (ok) {
        ok = ToNumber(text, 0, kMaxLatencyMs, n);
        if (ok) {
          o.latency_ms = static_cast<int>(n);
          o.service_latency_ms.reset();
        } else {
          error = "--latency-ms: not a number in range: " + text;
        }
      }
    } else if (a == "--metadata") {
      ok = value(i, o.metadata_dir);
    } else if (a == "--drop-field" || a == "--read-only-field") {
      std::string field;
      ok = value(i, field);
      if (ok) {
        (a == "--drop-field" ? o.schema_changes.dropped : o.schema_changes.read_only)
            .push_back(field);
      }
    } else if (a == "--ordinary-external-id") {
      o.schema_changes.ordinary_external_id = true;
    } else if (a == "--overlong") {
      ok = number(i, 0, 10000000, o.generate_overlong);
    } else if (a == "--batch-size") {
      ok = number(i, 1, 1000000000, n);
      o.batch_size = static_cast<size_t>(n);
    } else if (a == "--port-per-service") {
      o.port_per_service = true;
    } else if (a == "--received-limit") {
      std::string text;
      ok = value(i, text);
      if (ok && text == "all") {
        // An empty optional means no limit, which is different from 0.
        o.received_limit.reset();
      } else if (ok) {
        ok = ToNumber(text, 0, 1000000000, n);
        o.received_limit = static_cast<size_t>(n);
        if (!ok) error = "--received-limit: not a number in range or all: " + text;
      }
    } else if (a == "--api-limit") {
      ok = number(i, 0, 1000000000, n);
      o.api_limit = n;
    } else if (a == "--api-used") {
      ok = number(i, 0, 1000000000, n);
      o.api_used = n;
    } else if (a == "--seed") {
      ok = number(i, 0, std::numeric_limits<long>::max(), n);
      o.seed = static_cast<std::uint64_t>(n);
    } else if (a == "--generate") {
      o.mode = Options::Mode::kGenerate;
      // Each number() call takes the next argument, so the order of the calls is the order on the
      // command line, and && stops at the first one that fails. "--generate 10 20 30" means 10
      // accounts, 20 agents and 30 contacts.
      ok = number(i, 0, 10000000, o.generate_accounts) &&
           number(i, 0, 10000000, o.generate_agents) && number(i, 0, 10000000, o.generate_contacts);
    } else if (a == "--job-env") {
      o.mode = Options::Mode::kJobEnv;
      std::string text;
      ok = value(i, text);
      // When the value is missing, value() has already set its own message, which this must not
      // overwrite.
      if (ok && !ParseServiceURLs(text, o.job_env_urls)) {
        error = "--job-env: not BASE_URL or rmm=URL,salesforce=URL,teams=URL: " + text;
        ok = false;
      }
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
  // Empty means that the option wasn't given, which is allowed.
  const bool auth_ok = o.job_auth.empty() || o.job_auth == "password" ||
                       o.job_auth == "client-credentials" || o.job_auth == "jwt";
  const bool teams_ok =
      o.job_teams.empty() || o.job_teams == "classic" || o.job_teams == "workflows";
  if (!auth_ok || !teams_ok) {
    error = "--auth takes password, client-credentials or jwt; --teams classic or workflows";
    return std::nullopt;
  }
  // The other modes run without a data file, so --help or --generate alone passes.
  if (o.mode == Options::Mode::kServe || o.mode == Options::Mode::kJobEnv) {
    if (o.data_file.empty()) {
      error = "--data FILE is required";
      return std::nullopt;
    }
    // True when exactly one of the two was given.
    if (o.cert_file.empty() != o.key_file.empty()) {
      error = "--cert and --key go together";
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace sandbox
