#pragma once

// The results file (RESULTS_FILE) as the tests read it: its record lines and its summary, and
// the check that the summary says what the metrics file of the same run says.

#include <gtest/gtest.h>

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/fixture.hpp"

namespace e2e {

struct ResultLine {
  std::string service, kind, id, result, reason, message;
  bool hasReason = false;
};

struct Results {
  bool parsed = false;  // every line one JSON object, the last the summary
  std::vector<ResultLine> lines;
  std::map<std::string, std::map<std::string, std::int64_t>> summary;  // kind -> result -> count

  // The lines of `kind` with `result`.
  std::vector<ResultLine> With(const std::string& kind, const std::string& result) const {
    std::vector<ResultLine> out;
    for (const ResultLine& l : lines) {
      if (l.kind == kind && l.result == result) out.push_back(l);
    }
    return out;
  }
};

inline std::string Member(simdjson::dom::object o, const char* name, bool* present = nullptr) {
  std::string_view v;
  const bool has = o[name].get(v) == simdjson::SUCCESS;
  if (present != nullptr) *present = has;
  return has ? std::string(v) : std::string();
}

inline Results ParseResults(const std::string& text) {
  Results out;
  std::istringstream in(text);
  std::vector<std::string> raw;
  for (std::string line; std::getline(in, line);) raw.push_back(line);
  if (raw.empty()) return out;
  simdjson::dom::parser parser;
  for (size_t i = 0; i < raw.size(); ++i) {
    simdjson::dom::object o;
    if (parser.parse(raw[i]).get(o) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not a JSON object: " << raw[i];
      return out;
    }
    if (i + 1 == raw.size()) {
      simdjson::dom::object summary;
      if (o["summary"].get(summary) != simdjson::SUCCESS) return out;
      for (auto [kind, results] : summary) {
        simdjson::dom::object counts;
        if (results.get(counts) != simdjson::SUCCESS) return out;
        for (auto [result, n] : counts) {
          std::int64_t value = 0;
          if (n.get(value) != simdjson::SUCCESS) return out;
          out.summary[std::string(kind)][std::string(result)] = value;
        }
      }
      out.parsed = true;
      return out;
    }
    ResultLine l;
    l.service = Member(o, "service");
    l.kind = Member(o, "kind");
    l.id = Member(o, "id");
    l.result = Member(o, "result");
    l.reason = Member(o, "reason", &l.hasReason);
    l.message = Member(o, "message");
    out.lines.push_back(l);
  }
  return out;
}

// Every brindlesync_last_run_writes sample of the metrics equals the summary's count of the same
// kind and result, and the summary counts no such result the metrics leave out.
inline void ExpectSummaryMatchesMetrics(const Results& results, const std::string& metrics) {
  ASSERT_TRUE(results.parsed);
  std::istringstream in(metrics);
  const std::string prefix = "brindlesync_last_run_writes{kind=\"";
  size_t samples = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) != 0) continue;
    const size_t kindEnd = line.find('"', prefix.size());
    const std::string kind = line.substr(prefix.size(), kindEnd - prefix.size());
    const size_t resultAt = line.find("result=\"") + 8;
    const std::string result = line.substr(resultAt, line.find('"', resultAt) - resultAt);
    const std::int64_t value = std::stoll(line.substr(line.rfind(' ') + 1));
    ++samples;
    auto k = results.summary.find(kind);
    ASSERT_NE(k, results.summary.end()) << kind;
    auto r = k->second.find(result);
    ASSERT_NE(r, k->second.end()) << kind << " " << result;
    EXPECT_EQ(r->second, value) << kind << " " << result;
  }
  EXPECT_GT(samples, 0u);
  for (const auto& [kind, counts] : results.summary) {
    for (const auto& [result, n] : counts) {
      if (result == "held" || result == "excluded" || result == "not_sent") continue;
      EXPECT_TRUE(Contains(metrics, prefix + kind + "\",result=\"" + result + "\"}"))
          << kind << " " << result;
    }
  }
}

}  // namespace e2e
