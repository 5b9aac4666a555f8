/*
 * Runs a real Pushgateway as a child process and reads back what it holds. The constructor spawns
 * it, then polls its log for the bound address and stores that in url_, from which Metrics and Put
 * build their clients, so callers check ready() first. Metrics returns the whole text,
 * GroupSamples narrows it to one instance, and SampleOf takes a single value out of such lines.
 */
#include "e2e/pushgateway.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace e2e {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadyLimit = 60s;
// The gateway's log line that gives the address it bound: `... msg="Listening on"
// address=127.0.0.1:PORT`.
constexpr std::string_view kListening = "msg=\"Listening on\" address=";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The address the log names once the gateway listens; empty until then.
std::string ListeningAddress(const std::string& log) {
  const size_t at = log.find(kListening);
  if (at == std::string::npos) return "";
  const size_t start = at + kListening.size();
  const size_t end = log.find_first_of(" \n", start);
  // The log is read while the gateway writes it: without a blank or newline after the address, the
  // port may be cut off, so the next poll tries again.
  if (end == std::string::npos) return "";
  return log.substr(start, end - start);
}

}  // namespace

bool Pushgateway::Installed() { return ::access(kBinary, X_OK) == 0; }

Pushgateway::Pushgateway() {
  const std::string log = dir_.path() + "/pushgateway.log";
  // Port 0 lets the kernel pick a free port, which is why the address has to come from the log.
  std::vector<std::string> args = {kBinary, "--web.listen-address=127.0.0.1:0",
                                   "--persistence.file=", "--log.level=info"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and errors are opened separately, each with its own offset; O_APPEND keeps them from
  // overwriting each other.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  char* env[] = {nullptr};
  const int err = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << kBinary;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const std::string address = ListeningAddress(ReadAll(log)); !address.empty()) {
      url_ = "http://" + address;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  // url_ stays empty here, so ready() is false, while pid_ still lets the destructor stop the
  // process.
  ADD_FAILURE() << "the Pushgateway did not start:\n" << ReadAll(log);
}

Pushgateway::~Pushgateway() {
  Resume();  // a paused gateway would take SIGTERM only once it runs again
  StopChild(pid_);
}

void Pushgateway::Pause() const {
  // The guard matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Pushgateway::Resume() const {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

std::string Pushgateway::Metrics() const {
  httplib::Client client(url_);
  client.set_read_timeout(30);
  auto res = client.Get("/metrics");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "cannot read " << url_ << "/metrics";
    return "";
  }
  return res->body;
}

int Pushgateway::Put(const std::string& path, const std::string& text) const {
  httplib::Client client(url_);
  client.set_read_timeout(30);
  auto res = client.Put(path, text, "text/plain; version=0.0.4");
  return res ? res->status : 0;
}

std::string GroupSamples(const std::string& metrics, const std::string& instance) {
  // The gateway writes labels in name order: instance comes before job.
  const std::string labels = "instance=\"" + instance + "\",job=\"brindlesync\"";
  std::istringstream lines(metrics);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    // The quotes in labels make the match exact: "tenant-a" does not pick up "tenant-ab".
    if (line.find(labels) != std::string::npos) out += line + "\n";
  }
  return out;
}

double SampleOf(const std::string& samples, const std::string& series) {
  std::istringstream lines(samples);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(series) || line.size() <= series.size()) continue;
    // The next character must end the name, so "run_success" does not match "run_success_total 1";
    // a comma allows a series given with its first labels.
    const char next = line[series.size()];
    if (next != ' ' && next != '{' && next != ',') continue;
    // The value follows the last blank, since label values may hold blanks too, as in "acme/paris
    // 1".
    return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

}  // namespace e2e
