/*
 * Reports a run as JSON: one object per record, then a summary object with counts by kind and
 * result. writeRunResults takes the records from the run's state and figures gathered beforehand,
 * resultsText builds the whole text in memory, and writePlan stores it. The summary starts from
 * the samples the metrics use and scans the records only for results those samples lack, so both
 * outputs agree when given the same figures.
 */
#include "ends/results.hpp"

#include <map>
#include <set>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "run/plan.hpp"

namespace brindlesync {

namespace {

namespace json = platform::json;

void field(json::Writer& w, std::string_view name, std::string_view value) {
  w.Key(name);
  w.String(value);
}

std::string recordLine(const platform::RecordResult& r) {
  json::Writer w;
  w.BeginObject();
  field(w, "service", r.service);
  field(w, "kind", r.kind);
  field(w, "id", r.id);
  field(w, "result", platform::RecordOutcomeName(r.result));
  // Written as exclusions, so an outcome added later carries its reason and message unless it is
  // listed here.
  if (r.result != platform::RecordOutcome::ok && r.result != platform::RecordOutcome::unchanged &&
      r.result != platform::RecordOutcome::ok_without_contact) {
    field(w, "reason", r.reason);
    field(w, "message", r.message);
  }
  w.EndObject();
  return w.Take() + "\n";
}

// The results the metric does not count apart, which only the lines tell.
bool ownResult(platform::RecordOutcome result) {
  // Only results that writeSamples does not give belong here. If failed were added, 3 failed
  // writes would be counted from the samples and again from the records, making 6.
  return result == platform::RecordOutcome::held || result == platform::RecordOutcome::excluded ||
         result == platform::RecordOutcome::not_sent;
}

std::string summaryLine(const std::vector<platform::RecordResult>& records, const RunFigures& f) {
  // kind -> result -> count, the kinds in the metric's order, then any other.
  std::vector<std::string> kinds;
  // The map sorts its keys, so the kinds vector keeps the order of first appearance, and the inner
  // vector does the same for results.
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> counts;
  const auto add = [&](std::string_view kind, std::string_view result, std::int64_t n) {
    auto [it, fresh] = counts.try_emplace(std::string(kind));
    if (fresh) kinds.emplace_back(kind);
    for (auto& [name, value] : it->second) {
      if (name == result) {
        value += n;
        return;
      }
    }
    it->second.emplace_back(result, n);
  };
  // Goes first to fix the order and to keep zero counts. Two held assets then append held: 2 after
  // the asset results already there.
  for (const WriteSample& s : writeSamples(f)) add(s.kind, s.result, s.value);
  for (const platform::RecordResult& r : records) {
    if (ownResult(r.result)) add(r.kind, platform::RecordOutcomeName(r.result), 1);
  }
  json::Writer w;
  w.BeginObject();
  w.Key("summary");
  w.BeginObject();
  for (const std::string& kind : kinds) {
    w.Key(kind);
    w.BeginObject();
    for (const auto& [result, n] : counts[kind]) {
      w.Key(result);
      w.Int(n);
    }
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace

std::string resultsText(const std::vector<platform::RecordResult>& records, const RunFigures& f) {
  std::string out;
  for (const platform::RecordResult& r : records) out += recordLine(r);
  return out + summaryLine(records, f);
}

void writeRunResults(const MetricsSource& source, const RunFigures& f, std::string_view endReason) {
  const std::string& path = source.settings.Metrics.ResultsFile;
  // A dry run leaves the file untouched even when a path is set.
  if (path.empty() || !source.settings.DryRunPlan.empty()) return;
  const std::string text = resultsText(source.state.results.Records(endReason), f);
  if (auto written = writePlan(path, text); !written) {
    platform::Log().Errorf("Failed writing the results file : %v", written.error());
  }
}

}  // namespace brindlesync
