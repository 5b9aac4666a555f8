// Decoding a large agents answer of the RMM server into records and then into a table keyed by
// Id, as the agent listing does.
//
//   json_decode_bench                 throughput (MB/s of JSON)
//   json_decode_bench --peak-memory   resident memory that one decode adds, against the answer

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "platform/json/json.hpp"
#include "platform/json/json_decode.hpp"
#include "rmm/records.hpp"

namespace {

// Both modes build their answer from this count and then require a table of exactly this size, so
// the Ids WriteAgent makes must stay distinct.
constexpr int kAgents = 5000;

// Cycles through the options by remainder: five vendors with i = 7 give index 2, "HP". The count
// must be the array's real length and not zero, and i must not be negative, as the cast would turn
// it into a huge index.
std::string Pick(const char* const* options, std::size_t count, int i) {
  return options[static_cast<std::size_t>(i) % count];
}

// The date-times the agents report: offsets and seven-digit fractions, as Windows gives them.
std::string Date(int i) {
  char buf[48];
  // Each part is bounded so that every i from 0 up gives a valid date, which matters because
  // WriteAgent dereferences the parsed result directly; days stop at 28 to suit February. For i =
  // 8 the text is "2019-09-09T08:08:56.0063352+01:00", 33 characters, well within the buffer.
  std::snprintf(buf, sizeof buf, "20%02d-%02d-%02dT%02d:%02d:%02d.%07d%s", 18 + i % 7, 1 + i % 12,
                1 + i % 28, i % 24, i % 60, (i * 7) % 60, (i * 7919) % 10000000,
                i % 3 == 0 ? "Z" : "+01:00");
  return buf;
}

// Appends one object to the array the caller has opened. Everything varies with n alone, so each
// run decodes the same bytes and results can be compared.
void WriteAgent(platform::json::Writer& w, int n) {
  static const char* const kCpus[] = {"Intel(R) Core(TM) i7-10700 CPU @ 2.90GHz",
                                      "AMD Ryzen 7 PRO 5850U with Radeon Graphics",
                                      "Intel(R) Xeon(R) Silver 4214R CPU @ 2.40GHz"};
  static const char* const kVendors[] = {"Dell Inc.", "LENOVO", "HP", "Samsung", "Kingston"};
  static const char* const kCategories[] = {"Security Update", "Update", "Hotfix",
                                            "Definition Update"};
  // Six digits for every n below kAgents, from agt-100000 to agt-104999, one per agent. This is
  // the key of the decoded table.
  const std::string id = "agt-" + std::to_string(100000 + n);
  w.BeginObject();
  w.Key("id");
  w.String(id);
  w.Key("id_organization");
  w.String("0015800001AbCdEfGH");
  w.Key("id_users");
  // Wraps at 997, so several agents share a user: n = 3 and n = 1000 both end in 3.
  w.String("0035800000XyZ" + std::to_string(n % 997));
  w.Key("id_inventory_label");
  w.Int(n % 5);
  w.Key("data");
  w.BeginObject();
  w.Key("hostname");
  w.String("PC-" + std::to_string(n));
  w.Key("domain");
  w.String("corp.example.fr");
  w.Key("cpu");
  w.BeginArray();
  // Two to four entries depending on n, so array lengths differ between neighbouring agents.
  for (int c = 0; c < 2 + n % 3; ++c) {
    w.BeginObject();
    w.Key("model");
    w.String(Pick(kCpus, 3, n));
    w.Key("frequency");
    w.Int(2900);
    w.Key("physical_cores");
    w.Int(8);
    w.Key("logical_cores");
    w.Int(16);
    w.EndObject();
  }
  w.EndArray();
  w.Key("ram");
  w.BeginArray();
  for (int r = 0; r < 4; ++r) {
    w.BeginObject();
    w.Key("vendor");
    w.String(Pick(kVendors, 5, n + r));
    w.Key("model");
    w.String("M471A1K43DB1-CWE");
    w.Key("serial");
    // r stays below 10, so no two modules share a serial: n = 12, r = 3 gives S123.
    w.String("S" + std::to_string(n * 10 + r));
    w.Key("frequency");
    w.Int(3200);
    w.Key("capacity");
    // Equal to 2 to the power 33, so the decoder has to read this number into more than 32 bits.
    w.Int(8589934592);
    w.EndObject();
  }
  w.EndArray();
  w.Key("video_controller");
  w.BeginArray();
  w.BeginObject();
  w.Key("status");
  w.String("OK");
  w.Key("description");
  w.String("Intel(R) UHD Graphics 630");
  w.Key("driver_version");
  w.String("31.0.101.2111");
  w.Key("driver_date");
  (void)w.Time(*platform::ParseRFC3339(Date(n)));
  w.EndObject();
  w.EndArray();
  w.Key("disk");
  w.BeginArray();
  for (int d = 0; d < 2; ++d) {
    w.BeginObject();
    w.Key("status");
    w.String("OK");
    w.Key("capacity");
    w.Int(512110190592);
    w.Key("model");
    w.String("SAMSUNG MZVLB512HBJQ-000L7");
    w.Key("serial");
    w.String("0025_3886_81B4_" + std::to_string(n * 2 + d));
    w.Key("partitions_count");
    w.Int(3);
    w.EndObject();
  }
  w.EndArray();
  w.Key("vendor");
  w.String(Pick(kVendors, 3, n));
  w.Key("model");
  w.String("Latitude 5420");
  w.Key("serial");
  w.String("SN" + std::to_string(n));
  w.Key("networks");
  w.BeginArray();
  for (int k = 0; k < 3; ++k) {
    w.BeginObject();
    w.Key("enable");
    w.Bool(k != 2);
    w.Key("model");
    w.String("Intel(R) Ethernet Connection (13) I219-LM");
    w.Key("mac");
    w.String("3C:52:82:1A:2B:" + std::to_string(10 + k));
    w.Key("ips");
    w.BeginArray();
    w.String("192.168.1." + std::to_string(n % 250));
    w.String("fe80::1c2b:3a4d:5e6f:7a8b");
    w.EndArray();
    w.Key("dns");
    w.BeginArray();
    w.String("192.168.1.1");
    w.EndArray();
    w.Key("dhcp");
    w.String("192.168.1.1");
    w.Key("gateway");
    w.BeginArray();
    w.String("192.168.1.254");
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("os_name");
  w.String("Microsoft Windows 11 Professionnel");
  w.Key("os_version");
  w.String("10.0.22631");
  w.Key("os_category");
  w.String("Workstation");
  w.Key("is_server");
  w.Bool(n % 20 == 0);
  w.Key("antivirus");
  w.BeginArray();
  for (const char* av : {"Windows Defender", "ESET Endpoint Security"}) {
    w.BeginObject();
    w.Key("name");
    w.String(av);
    w.Key("enable");
    w.Bool(true);
    w.Key("up_to_date");
    w.Bool(true);
    w.EndObject();
  }
  w.EndArray();
  w.Key("anydesk");
  // At most 1000004999 here, which still fits a 32-bit int.
  w.Int(1000000000 + n);
  w.Key("usernames");
  w.BeginArray();
  w.String("CORP\\jdupont");
  w.String("Administrateur");
  w.EndArray();
  w.Key("updates");
  w.BeginArray();
  // The bulk of the answer: 5000 agents with 100 updates each make 500,000 small objects, each
  // with a date-time to parse. Changing this count shifts what the benchmark mostly measures.
  for (int u = 0; u < 100; ++u) {
    w.BeginObject();
    w.Key("category");
    w.String(Pick(kCategories, 4, u));
    w.Key("hotfix_id");
    // The step of 131 exceeds the largest n % 50, so Ids do not repeat within an agent, while
    // agents 50 apart carry the same ones. For n = 51, u = 2 the result is KB5000263.
    w.String("KB" + std::to_string(5000000 + n % 50 + u * 131));
    w.Key("installed_date");
    (void)w.Time(*platform::ParseRFC3339(Date(n + u)));
    w.EndObject();
  }
  w.EndArray();
  w.Key("reboot_needed");
  w.Bool(n % 2 == 0);
  w.Key("installed_date");
  (void)w.Time(*platform::ParseRFC3339(Date(n)));
  w.Key("last_boot_time");
  (void)w.Time(*platform::ParseRFC3339(Date(n + 1)));
  w.Key("last_report");
  (void)w.Time(*platform::ParseRFC3339(Date(n + 2)));
  w.Key("timezone");
  w.String("Romance Standard Time");
  w.Key("public_ip");
  w.String("203.0.113." + std::to_string(n % 250));
  w.Key("version_agent");
  w.String("2.4.1");
  w.EndObject();
  w.Key("alive");
  w.Bool(true);
  w.EndObject();
}

// The answer as the HTTP layer hands it over: a body with spare room for the parser.
std::string MakeAnswer() {
  platform::json::Writer w;
  w.BeginArray();
  for (int n = 0; n < kAgents; ++n) WriteAgent(w, n);
  w.EndArray();
  std::string body = w.Take();
  // Gives up the writer's leftover capacity first, so that the spare room is what ReserveForDecode
  // asks for. In the other order, shrinking could take that room away again.
  body.shrink_to_fit();
  platform::json::ReserveForDecode(body);
  return body;
}

// Takes the body by reference because a copy of the string need not keep its spare capacity. A
// failed decode ends the process, so neither mode reports figures for one.
std::map<std::string, rmm::Agent> DecodeTable(const std::string& body) {
  std::vector<rmm::Agent> agents;
  if (auto r = platform::json::Decode(body, agents); !r) {
    std::fprintf(stderr, "decode failed: %s\n", r.error().Text().c_str());
    std::exit(1);
  }
  std::map<std::string, rmm::Agent> table;
  // The vector's storage lives until the return, so the peak covers it together with the table. A
  // repeated Id replaces the earlier record and leaves the table short, which the callers' size
  // checks reveal.
  for (auto& a : agents) table.insert_or_assign(a.ID, std::move(a));
  return table;
}

void BM_DecodeAgents(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the answer is built once, outside the timed loop.
  static const std::string body = MakeAnswer();
  for (auto _ : state) {
    // The table is destroyed at the end of each iteration, so the time includes freeing the
    // records.
    auto table = DecodeTable(body);
    benchmark::DoNotOptimize(table);
    if (table.size() != kAgents) state.SkipWithError("wrong agent count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
  state.counters["answer_MB"] = static_cast<double>(body.size()) / 1e6;
}
BENCHMARK(BM_DecodeAgents)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The field is passed with its colon, so it cannot match a longer name. For "VmRSS:" the text
// after the separator is a padded number and " kB"; stol skips the blanks and stops at the unit.
// Gives -1 when no line matches.
long StatusKB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, len, field) == 0) return std::stol(line.substr(len + 1));
  }
  return -1;
}

// Resident memory added by one decode into the table: the peak (VmHWM, reset just before)
// less the resident memory before, while the answer itself is already held.
int PeakMemory() {
  const std::string body = MakeAnswer();
  // Hands memory freed while building the answer back to the kernel. Left resident, it would raise
  // the starting figure and be reused by the decode, hiding part of its cost.
  malloc_trim(0);
  const long before = StatusKB("VmRSS:");
  // Writing 5 resets VmHWM to the current resident size; otherwise the peak could be that of
  // MakeAnswer. The temporary stream closes at the end of this statement, so the write reaches the
  // kernel before decoding starts.
  std::ofstream("/proc/self/clear_refs") << "5";
  long peak = 0;
  {
    auto table = DecodeTable(body);
    peak = StatusKB("VmHWM:");
    if (table.size() != kAgents) return 1;
  }
  const double answer_mb = static_cast<double>(body.size()) / 1e6;
  // The status figures are in units of 1024 bytes and the answer's in millions of bytes, so a
  // difference of 100000 becomes 102.4 MB.
  const double added_mb = static_cast<double>(peak - before) * 1024 / 1e6;
  std::printf(
      "answer: %.1f MB\npeak resident memory added by decoding: %.1f MB (%.2fx the answer)\n",
      answer_mb, added_mb, added_mb / answer_mb);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // Looked for before the library sees the arguments, which would otherwise report this option
    // as unrecognized.
    if (std::strcmp(argv[i], "--peak-memory") == 0) return PeakMemory();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
