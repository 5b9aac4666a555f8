/*
 * Turns the counters a run leaves in its state and transport layers into one plain snapshot,
 * renders it as Prometheus text, and delivers that text to a file, a Pushgateway or both.
 * writeRunMetrics drives the path: runFigures loads the counters, metricsText formats them without
 * touching the live state, and the same string goes to both destinations. The previous metrics
 * file is an input too, since a failed run carries its last-success time forward, so it is read
 * before it is replaced. Figures that depend on a setting stay empty when it is off, and their
 * samples are then left out rather than shown as 0.
 */
#include "ends/metrics.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ends/push.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"

namespace brindlesync {

namespace {

// Shared by metricsText, which writes the sample, and lastSuccessIn, which looks for it in the
// previous file. After a rename, a failed run would not find the time stored under the old name
// and would write 0.
constexpr std::string_view kLastSuccess = "brindlesync_last_success_timestamp_seconds";

// The text format wants these two lines once per metric, ahead of its samples, so callers write
// them before their loop and not inside it. The help text goes in unescaped and must hold no line
// feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// A duration in double keeps the fraction of a second: 1500 ms after the epoch gives 1.5, printed
// as 1.500.
double unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Each counter is loaded on its own, so a write that finishes between two loads can show in a
// later figure and not in an earlier one.
WriteFigures figuresOf(const platform::Tally& tally) {
  return {tally.ok.load(), tally.failed.load(), tally.unchanged.load()};
}

// The requests that reached the wire, by outcome; those still in flight (a fatal end or a stop
// does not wait for them all) got no answer to count them by, and count as "transport".
void countRequests(const TransportFigures& layers, RunFigures& f) {
  for (size_t s = 0; s < kServices.size(); ++s) {
    auto& row = f.requests[s];
    if (layers.counting != nullptr) {
      for (auto o : platform::http::kOutcomes) {
        // This assigns while the in-flight count below adds, so the loop has to run first or it
        // would overwrite that addition. The outcome's numeric value is the column, here and in
        // requestFamilies.
        row[static_cast<size_t>(o)] = layers.counting->Count(kServices[s], o);
      }
      // With 3 transport failures counted and 2 requests still in flight, the cell ends at 5.
      row[static_cast<size_t>(platform::http::Outcome::transport)] +=
          layers.counting->InFlight(kServices[s]);
    }
    if (layers.retrying != nullptr) f.retries[s] = layers.retrying->Retries(kServices[s]);
  }
  // Without the layer, or before it has any usage to tell, f.api stays empty and both API gauges
  // are omitted instead of claiming 0 used of 0.
  if (layers.allowance != nullptr) {
    if (auto usage = layers.allowance->Usage()) f.api = ApiFigures{usage->used, usage->limit};
  }
}

void readFailures(const RunState& state, RunFigures& f) {
  // The order must follow ReadKind, because readAndApiFamilies picks a cell by the enum's value.
  // The accounts figure comes from a flag, so it is 0 or 1 where the others are counts.
  f.readFailures = {state.accountReadFailed.load() ? 1 : 0, state.contactReadFailures.load(),
                    state.agentListingFailures.load(), state.userListingFailures.load()};
}

using DepartureKind =
    std::pair<std::string_view, const std::optional<RunFigures::DepartureFigures>*>;

// The two kinds of departure, under their write kinds.
std::array<DepartureKind, 2> departureKinds(const RunFigures& f) {
  // The pointers lead into f, so the array must not outlive the figures it was made from.
  return {DepartureKind{"asset_retirement", &f.retirements},
          DepartureKind{"user_disable", &f.disablings}};
}

}  // namespace

// Both the metrics file and the summary of the results file are built from this list, so a sample
// added here appears in both, at the position of its call.
std::vector<WriteSample> writeSamples(const RunFigures& f) {
  std::vector<WriteSample> out;
  // WriteSample holds views, not copies, so kind and result must outlive the vector. The string
  // literals passed below do.
  const auto sample = [&out](std::string_view kind, std::string_view result, std::int64_t value) {
    out.push_back({kind, result, value});
  };
  sample("organization", "ok", f.organizations.ok);
  sample("organization", "failed", f.organizations.failed);
  // Without changesOnly the sample is absent, which tells a reader that unchanged records were not
  // looked for, unlike a 0.
  if (f.changesOnly) sample("organization", "unchanged", f.organizations.unchanged);
  sample("user", "ok", f.users.ok);
  sample("user", "failed", f.users.failed);
  if (f.changesOnly) sample("user", "unchanged", f.users.unchanged);
  sample("asset", "ok", f.assets.ok);
  sample("asset", "ok_without_contact", f.assets.okWithoutContact);
  sample("asset", "failed", f.assets.failed);
  if (f.changesOnly) sample("asset", "unchanged", f.assets.unchanged);
  for (const auto& [kind, d] : departureKinds(f)) {
    // A kind the run was not asked for gives no sample, while one that was asked for and had
    // nothing to do gives zeros.
    if (!d->has_value()) continue;
    sample(kind, "ok", (*d)->writes.ok);
    sample(kind, "failed", (*d)->writes.failed);
  }
  if (f.serials) {
    sample("asset_rekey", "ok", f.serials->rekeys.ok);
    sample("asset_rekey", "failed", f.serials->rekeys.failed);
    sample("asset_link", "ok", f.serials->links.ok);
    sample("asset_link", "failed", f.serials->links.failed);
  }
  return out;
}

namespace {

// Doubled braces are fmt's escape for literal ones: kind user, result ok and value 12 print as
// brindlesync_last_run_writes{kind="user",result="ok"} 12. The labels are inserted unescaped,
// which holds because they are fixed words without quotes or backslashes.
void writesFamily(std::string& out, const RunFigures& f) {
  family(out, "brindlesync_last_run_writes", "gauge",
         "Writes of the last run, by kind and result: ok written, ok_without_contact written only "
         "by the attempt without the asset's contact, failed not written; the three add up to "
         "every write. With WRITE_CHANGES_ONLY=on, unchanged: not sent, the record already held "
         "what it would send.");
  for (const WriteSample& s : writeSamples(f)) {
    out += fmt::format("brindlesync_last_run_writes{{kind=\"{}\",result=\"{}\"}} {}\n", s.kind,
                       s.result, s.value);
  }
}

void duplicateSerialsFamily(std::string& out, const RunFigures& f) {
  // A sample of 0 therefore means that serial matching was on and found no duplicates.
  if (!f.serials) return;
  family(out, "brindlesync_last_run_duplicate_serials", "gauge",
         "Serials of the last run that two or more listed agents, or records, of one account held: "
         "nothing was adopted or linked for them.");
  out += fmt::format("brindlesync_last_run_duplicate_serials {}\n", f.serials->duplicates);
}

void excludedFamily(std::string& out, const RunFigures& f) {
  if (!f.excluded) return;
  family(out, "brindlesync_last_run_excluded", "gauge",
         "With HONOUR_EXCLUSIONS=on: the accounts the last run left out (RMM_Sync_Excluded__c) "
         "and the asset records it never wrote (Sync_Excluded__c).");
  out +=
      fmt::format("brindlesync_last_run_excluded{{kind=\"account\"}} {}\n", f.excluded->accounts);
  out += fmt::format("brindlesync_last_run_excluded{{kind=\"asset\"}} {}\n", f.excluded->assets);
}

// Each kind of departure the run was asked for: the accounts held back by a guard or left out.
void departuresHeldFamily(std::string& out, const RunFigures& f) {
  // Checked before the header, which would otherwise stand with no sample under it. With only
  // disablings set, the loop below writes the user_disable line alone.
  if (!f.retirements && !f.disablings) return;
  family(out, "brindlesync_last_run_departures_held", "gauge",
         "Accounts of the last run whose departures of a kind were held back by a guard or left "
         "out for a read that failed.");
  for (const auto& [kind, d] : departureKinds(f)) {
    if (!d->has_value()) continue;
    out +=
        fmt::format("brindlesync_last_run_departures_held{{kind=\"{}\"}} {}\n", kind, (*d)->held);
  }
}

void requestFamilies(std::string& out, const RunFigures& f) {
  family(out, "brindlesync_last_run_requests", "gauge",
         "Requests of the last run, by service and status class.");
  // Every pair of service and outcome is written, zeros included, so the set of series stays the
  // same from run to run.
  for (size_t s = 0; s < kServices.size(); ++s) {
    for (platform::http::Outcome o : platform::http::kOutcomes) {
      out += fmt::format("brindlesync_last_run_requests{{service=\"{}\",code=\"{}\"}} {}\n",
                         kServices[s], platform::http::OutcomeName(o),
                         f.requests[s][static_cast<size_t>(o)]);
    }
  }
  family(out, "brindlesync_last_run_retries", "gauge",
         "Requests of the last run sent again after a transient failure, by service.");
  for (size_t s = 0; s < kServices.size(); ++s) {
    out += fmt::format("brindlesync_last_run_retries{{service=\"{}\"}} {}\n", kServices[s],
                       f.retries[s]);
  }
}

void readAndApiFamilies(std::string& out, const RunFigures& f) {
  family(out, "brindlesync_last_run_read_failures", "gauge",
         "Reads of the last run that failed, leaving records unsynchronised, by what they read.");
  for (ReadKind k : kReadKinds) {
    out += fmt::format("brindlesync_last_run_read_failures{{kind=\"{}\"}} {}\n", readKindName(k),
                       f.readFailures[static_cast<size_t>(k)]);
  }
  // This return ends the function, so a family that does not depend on the API figures has to be
  // written above it.
  if (!f.api) return;
  family(out, "brindlesync_salesforce_api_used", "gauge",
         "Salesforce API requests of the org over the last 24 hours, every integration's, as the "
         "run's latest Salesforce answer gave them.");
  out += fmt::format("brindlesync_salesforce_api_used {}\n", f.api->used);
  family(out, "brindlesync_salesforce_api_limit", "gauge",
         "The org's Salesforce API allowance over 24 hours, as the run's latest Salesforce answer "
         "gave it.");
  out += fmt::format("brindlesync_salesforce_api_limit {}\n", f.api->limit);
}

}  // namespace

std::string_view readKindName(ReadKind kind) {
  switch (kind) {
    case ReadKind::accounts:
      return "accounts";
    case ReadKind::contacts:
      return "contacts";
    case ReadKind::agents:
      return "agents";
    case ReadKind::users:
      return "users";
  }
  // Reached only by a value outside the enumerators. It keeps the function from ending without a
  // result, and with no default case a compiler can still warn about an enumerator left out of the
  // switch.
  return "accounts";
}

std::string metricsText(const RunFigures& f, std::optional<double> lastSuccessSeconds) {
  std::string out;
  family(out, "brindlesync_run_start_timestamp_seconds", "gauge",
         "Start of the last run, in seconds since the Unix epoch.");
  out += fmt::format("brindlesync_run_start_timestamp_seconds {:.3f}\n", f.startSeconds);
  family(out, "brindlesync_run_duration_seconds", "gauge", "Duration of the last run.");
  out += fmt::format("brindlesync_run_duration_seconds {:.3f}\n", f.durationSeconds);
  family(out, "brindlesync_run_success", "gauge",
         "1 when the last run ended with exit status 0, else 0.");
  // fmt prints a bool as true or false, which is no number in the text format, hence the
  // conversion.
  out += fmt::format("brindlesync_run_success {}\n", f.success ? 1 : 0);
  family(out, kLastSuccess, "gauge",
         "End of the latest run that succeeded, in seconds since the Unix epoch (0: none yet).");
  // An unknown time is written as 0.000, which lastSuccessIn later rejects, so unknown stays
  // unknown through a row of failed runs.
  out += fmt::format("{} {:.3f}\n", kLastSuccess, lastSuccessSeconds.value_or(0));
  if (f.runIntervalSeconds > 0) {
    family(out, "brindlesync_run_interval_seconds", "gauge",
           "The time between two scheduled runs (RUN_INTERVAL): the staleness alerts wait twice "
           "that long.");
    out += fmt::format("brindlesync_run_interval_seconds {}\n", f.runIntervalSeconds);
  }
  family(out, "brindlesync_agents_seen", "gauge", "RMM agents listed over all accounts.");
  out += fmt::format("brindlesync_agents_seen {}\n", f.agentsSeen);
  writesFamily(out, f);
  duplicateSerialsFamily(out, f);
  excludedFamily(out, f);
  departuresHeldFamily(out, f);
  requestFamilies(out, f);
  readAndApiFamilies(out, f);
  return out;
}

std::optional<double> lastSuccessIn(std::string_view previousText) {
  std::istringstream lines{std::string(previousText)};
  for (std::string line; std::getline(lines, line);) {
    // The space must follow the name directly, which rules out a longer metric name with the same
    // beginning. The HELP and TYPE lines start with # and fail the first test.
    if (!line.starts_with(kLastSuccess) || line.size() <= kLastSuccess.size() ||
        line[kLastSuccess.size()] != ' ') {
      continue;
    }
    char* end = nullptr;
    const std::string value = line.substr(kLastSuccess.size() + 1);
    const double seconds = std::strtod(value.c_str(), &end);
    // An end pointer still at the start means strtod found no number. Such a line, or one holding
    // 0, is passed over and the search goes on.
    if (end != value.c_str() && seconds > 0) return seconds;
  }
  return std::nullopt;
}

RunFigures runFigures(bool success, const MetricsSource& source) {
  const Settings& settings = source.settings;
  const RunState& state = source.state;
  RunFigures f;
  f.startSeconds = unixSeconds(source.startWall);
  // The steady clock measures the duration, so an adjustment of the wall clock during the run
  // cannot distort it. The wall clock serves only for the start time.
  f.durationSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - source.startMono).count();
  f.success = success;
  f.agentsSeen = state.agentsSeen.load();
  f.runIntervalSeconds = settings.Metrics.RunInterval.count();
  f.changesOnly = settings.WriteChangesOnly;
  f.organizations = figuresOf(state.organizationWrites);
  f.users = figuresOf(state.userWrites);
  // AssetFigures derives from WriteFigures, so the first initialiser fills the base and the second
  // okWithoutContact.
  f.assets = {figuresOf(state.assetWrites), state.assetWrites.withoutContact.load()};
  // The setting decides whether the figures exist, not the counters, here and in the blocks that
  // follow. That keeps "not asked for" apart from "asked for, nothing done".
  if (settings.Departures.retireMissingAssets) {
    f.retirements = RunFigures::DepartureFigures{figuresOf(state.retirementWrites),
                                                 state.retirementsHeld.load()};
  }
  if (settings.Departures.disableDepartedUsers) {
    f.disablings =
        RunFigures::DepartureFigures{figuresOf(state.userDisables), state.disablingsHeld.load()};
  }
  if (settings.MatchBySerial) {
    f.serials = RunFigures::SerialFigures{figuresOf(state.rekeyWrites), figuresOf(state.linkWrites),
                                          state.duplicateSerials.load()};
  }
  if (settings.HonourExclusions) {
    f.excluded =
        RunFigures::ExcludedFigures{state.excludedAccounts.load(), state.excludedAssets.load()};
  }
  readFailures(state, f);
  countRequests(source.layers, f);
  return f;
}

// When figures are passed in, their own success field is what the text reports, while the success
// argument chooses the last-success time. Callers must give both the same value.
void writeRunMetrics(bool success, const MetricsSource& source, const std::function<void()>& filed,
                     const RunFigures* figures) {
  const Settings& settings = source.settings;
  const std::string& file = settings.Metrics.MetricsFile;
  // A dry run is no run of the job: it writes no metrics and pushes none.
  if (!settings.DryRunPlan.empty()) return;
  const bool push = !settings.Metrics.PushgatewayURL.empty();
  // With no destination nothing is gathered, and filed is not called either, just as in a dry run.
  if (file.empty() && !push) return;
  const RunFigures f = figures != nullptr ? *figures : runFigures(success, source);
  std::optional<double> lastSuccess;
  if (success) {
    lastSuccess = unixSeconds(std::chrono::system_clock::now());
  } else if (!file.empty()) {
    // Has to happen before the write below replaces the file. On a first run there is nothing to
    // open, the text stays empty, and lastSuccessIn returns no time.
    std::ifstream previous(file);
    std::stringstream text;
    text << previous.rdbuf();
    lastSuccess = lastSuccessIn(text.str());
  }
  const std::string text = metricsText(f, lastSuccess);
  if (!file.empty()) {
    // Read by node_exporter, which runs as another user.
    if (auto written = platform::WriteAtomically(file, text, 0644); !written) {
      platform::Log().Errorf("Failed writing the metrics file : %v", written.error());
    }
  }
  // Runs even when the file could not be written, since that failure is only logged. Coming before
  // the push, it does not wait for a slow gateway.
  if (filed) filed();
  if (push) pushMetrics(text, settings.Metrics);
}

}  // namespace brindlesync
