/*
 * Starts a sandbox server as a child process, runs the job binary against it and reads back what
 * the server recorded, so that end-to-end tests can check both sides. A test builds a Sandbox from
 * a data file, turns its addresses into job variables with JobEnv, passes those to one of the
 * RunJob functions, and then calls FetchState to query the server's JSON state. The Sandbox must
 * outlive the job run and the fetch, since its destructor stops the server. Failures are mostly
 * recorded as test failures while the helper returns an empty or default value, so a test goes on
 * running after them.
 */
#include "e2e/fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

namespace e2e {

namespace {

using namespace std::chrono_literals;

// Generous: the machine running the tests may be loaded.
constexpr auto kReadyLimit = 60s;
// Time a child has to exit after SIGTERM before StopChild sends SIGKILL.
constexpr auto kStopLimit = 30s;
constexpr auto kJobLimit = 180s;
constexpr std::string_view kReadyPrefix = "sandbox listening on ";
constexpr std::string_view kServicePrefix = "sandbox serving ";

// The variable CTest sets, else the path the test was built with.
std::string EnvOr(const char* name, const char* fallback) {
  // A variable that is set but empty counts as unset, so the fallback is used for it too.
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string JobBinary() { return EnvOr("BRINDLESYNC_BIN", E2E_DEFAULT_BIN); }
std::string SandboxBinary() { return EnvOr("BRINDLESYNC_SANDBOX", E2E_DEFAULT_SANDBOX); }
std::string SourceDir() { return EnvOr("BRINDLESYNC_SOURCE_DIR", E2E_DEFAULT_SOURCE_DIR); }

// The lines the child writes on `fd` up to its ready line, bounded in time; what came when
// the ready line does not.
std::string ReadUpToReadyLine(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  // The prefix counts only at the start of a line, and only once its newline has arrived. A read
  // may end in the middle of the address, and stopping there would give a truncated URL.
  const auto ready = [&text] {
    const size_t at = text.find(kReadyPrefix);
    return at != std::string::npos && (at == 0 || text[at - 1] == '\n') &&
           text.find('\n', at) != std::string::npos;
  };
  while (!ready()) {
    // The time left is worked out again on each pass, so many small reads share the one limit
    // instead of each getting a fresh one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means end of file: the child has exited or closed its output, so no ready line can
    // follow.
    if (n <= 0) return "";
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string. If
  // it fails, path_ stays empty, which the destructor and Sandbox both test for.
  std::string pattern =
      (std::filesystem::temp_directory_path() / "brindlesync-e2e-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal through its argument instead of throwing,
  // which a destructor must not do.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  const std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Makes a self-signed certificate valid for one day, with its key, inside the caller's directory;
// the files vanish with that TempDir, so it must outlive their use. The address goes into
// subjectAltName because clients connecting to an IP address match it there. The -nodes option
// leaves the key unencrypted, so nothing asks for a passphrase. On failure both paths come back
// empty.
Certificate MakeCertificate(const TempDir& dir) {
  Certificate c{dir.path() + "/cert.pem", dir.path() + "/key.pem"};
  testsupport::ProcessOptions options;
  options.env = {"PATH=/usr/bin:/bin"};
  const auto run = testsupport::RunProcess(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c.key_file, "-out",
       c.cert_file},
      options);
  if (run.exit_status != 0) {
    ADD_FAILURE() << "openssl failed: " << run.error << run.stderr_text;
    return {};
  }
  return c;
}

std::string DemoDataFile() { return SourceDir() + "/sandbox/data/demo.json"; }

std::string DemoDataWithFaults(const std::string& faults_json) {
  return DataWithFaults(DemoDataFile(), faults_json);
}

// A failed run is recorded but does not stop the function: the caller still gets whatever was
// printed.
std::string GeneratedData(long accounts, long agents, long contacts) {
  testsupport::ProcessOptions options;
  options.env = testsupport::SanitizerEnv();
  const auto run = testsupport::RunProcess({SandboxBinary(), "--generate", std::to_string(accounts),
                                            std::to_string(agents), std::to_string(contacts)},
                                           options);
  EXPECT_EQ(run.exit_status, 0) << run.error << run.stderr_text;
  return run.stdout_text;
}

std::string DataWithFaults(const std::string& data_file, const std::string& faults_json) {
  simdjson::dom::parser parser;
  // root refers to memory held by parser, so the parser has to stay alive until the loop below is
  // done.
  simdjson::dom::object root;
  if (parser.load(data_file).get(root) != simdjson::SUCCESS) {
    ADD_FAILURE() << "cannot read " << data_file;
    return "{}";
  }
  // Every member as it stands, but the fault rules.
  std::string out = "{";
  for (auto [key, value] : root) {
    if (key == "faults") continue;
    // Every copied member can end in a comma because the fault rules always follow. With
    // {"a":1,"faults":[]} and the rules [2], the result is {"a":1,"faults":[2]}. The rules are
    // inserted as given, so they must already be valid JSON.
    out += "\"" + std::string(key) + "\":" + simdjson::minify(value) + ",";
  }
  out += "\"faults\":" + faults_json + "}";
  return out;
}

// Looks up a JSON pointer such as /requests and records a test failure when nothing is there.
// Json, Text and Size ask Has first, so for them an absent value is an ordinary answer and not a
// failure.
simdjson::dom::element State::At(const std::string& pointer) const {
  simdjson::dom::element e;
  if (!ok || root.at_pointer(pointer).get(e) != simdjson::SUCCESS) {
    ADD_FAILURE() << "the sandbox state has nothing at " << pointer;
    return {};
  }
  return e;
}

bool State::Has(const std::string& pointer) const {
  simdjson::dom::element e;
  return ok && root.at_pointer(pointer).get(e) == simdjson::SUCCESS;
}

std::string State::Json(const std::string& pointer) const {
  if (!Has(pointer)) return "<missing>";
  return simdjson::minify(At(pointer));
}

// A value that is not a string gives the same "<missing>" as an absent one.
std::string State::Text(const std::string& pointer) const {
  std::string_view text;
  if (!Has(pointer) || At(pointer).get(text) != simdjson::SUCCESS) return "<missing>";
  return std::string(text);
}

// Counts the members of an object; an array or any other value gives 0, as does an absent one.
size_t State::Size(const std::string& pointer) const {
  simdjson::dom::object obj;
  if (!Has(pointer) || At(pointer).get(obj) != simdjson::SUCCESS) return 0;
  return obj.size();
}

std::map<std::string, std::int64_t> State::RequestsPerService() const {
  std::map<std::string, std::int64_t> out;
  simdjson::dom::object requests;
  if (!ok || root["requests"].get(requests) != simdjson::SUCCESS) return out;
  for (auto [endpoint, count] : requests) {
    const std::string_view name = endpoint;
    // The service is the part before the first dot, or the whole name when there is no dot. For
    // example, counts of 2 for "sf.a" and 3 for "sf.b" add up to 5 under "salesforce".
    const std::string prefix(name.substr(0, name.find('.')));
    out[prefix == "sf" ? "salesforce" : prefix] += count.get_int64().value_unsafe();
  }
  return out;
}

std::int64_t State::Requests(const std::string& endpoint) const {
  std::int64_t n = 0;
  // An error in either lookup carries through to get, so an endpoint that was never called reads
  // as 0.
  if (!ok || root["requests"][endpoint].get(n) != simdjson::SUCCESS) return 0;
  return n;
}

// Collects the values in the order the state lists them, with one entry for each time the header
// occurs. Each header is read as a name and value pair, and entries of another shape are skipped.
std::vector<std::string> State::HeaderValues(const std::string& service,
                                             const std::string& name) const {
  std::vector<std::string> out;
  simdjson::dom::array received;
  if (!ok || root["received"].get(received) != simdjson::SUCCESS) return out;
  for (simdjson::dom::element request : received) {
    std::string_view svc;
    if (request["service"].get(svc) != simdjson::SUCCESS || svc != service) continue;
    simdjson::dom::array headers;
    if (request["headers"].get(headers) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element header : headers) {
      std::string_view key, value;
      if (header.at(0).get(key) != simdjson::SUCCESS ||
          header.at(1).get(value) != simdjson::SUCCESS) {
        continue;
      }
      // HTTP header names ignore case, so the comparison does too. The sizes are compared first
      // because std::equal is given only the start of the second range.
      if (key.size() == name.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        out.emplace_back(value);
      }
    }
  }
  return out;
}

Sandbox::Sandbox(const std::string& data_file, const std::vector<std::string>& extra_args,
                 const Certificate* tls)
    : data_file_(data_file) {
  const std::string binary = SandboxBinary();
  if (dir_.path().empty()) {
    ADD_FAILURE() << "no temporary directory";
    return;
  }
  log_file_ = dir_.path() + "/sandbox.log";
  // Port 0 lets the system pick a free port, so several sandboxes can run at once. The real
  // address is known only from the ready line.
  std::vector<std::string> args = {binary, "--data", data_file, "--port", "0"};
  if (tls != nullptr) {
    ca_file_ = tls->cert_file;
    args.insert(args.end(), {"--cert", tls->cert_file, "--key", tls->key_file});
  }
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change from here until the spawn. The
  // closing null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program, apart from the copy that dup2 puts
  // on descriptor 1. The parent must also close its own write end after the spawn, or the read
  // would never see end of file if the child died early.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  // Standard error goes to a file and not the pipe, so it can be quoted when startup fails.
  posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int err = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (err != 0) {
    // posix_spawn leaves the pid unspecified on failure; -1 makes the destructor's StopChild do
    // nothing.
    pid_ = -1;
    ::close(fds[0]);
    ADD_FAILURE() << "cannot start " << binary;
    return;
  }
  const std::string text = ReadUpToReadyLine(fds[0]);
  ::close(fds[0]);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Service lines are found only in the text gathered up to the ready line, so the sandbox has
    // to print them before it.
    if (line.starts_with(kReadyPrefix)) url_ = line.substr(kReadyPrefix.size());
    if (!line.starts_with(kServicePrefix)) continue;
    // "sandbox serving rmm on http://127.0.0.1:PORT"
    const size_t on = line.find(" on ");
    if (on == std::string::npos) continue;
    services_[line.substr(kServicePrefix.size(), on - kServicePrefix.size())] = line.substr(on + 4);
  }
  if (url_.empty()) {
    ADD_FAILURE() << "the sandbox did not start: " << text << "\n" << ReadFile(log_file_);
  }
}

// Asks the child to end and waits until it has been reaped, so no zombie is left. A pid of zero or
// less is refused because kill would take it to mean a group of processes.
void StopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
  int status = 0;
  // waitpid gives 0 while the child still runs; its pid once reaped, or -1 on error, ends the
  // loop.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
}

Sandbox::~Sandbox() { StopChild(pid_); }

// Has the sandbox binary itself print the job's variables for this server's addresses, one
// NAME=value on a line. Extra arguments are passed on at the end of the command.
std::map<std::string, std::string> Sandbox::JobEnv(const std::vector<std::string>& args) const {
  std::map<std::string, std::string> env;
  testsupport::ProcessOptions options;
  options.env = testsupport::SanitizerEnv();
  // One address serves when the sandbox announced no separate services. Once it has announced any,
  // rmm, salesforce and teams must all be present, since at() throws for a missing one.
  std::string where = url_;
  if (!services_.empty()) {
    where = "rmm=" + services_.at("rmm") + ",salesforce=" + services_.at("salesforce") +
            ",teams=" + services_.at("teams");
  }
  std::vector<std::string> argv = {SandboxBinary(), "--job-env", where, "--data", data_file_};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto run = testsupport::RunProcess(argv, options);
  EXPECT_EQ(run.exit_status, 0) << run.error << run.stderr_text;
  std::istringstream lines(run.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    // Only the first equals sign splits the line, so A=b=c gives the name A and the value b=c. A
    // repeated name keeps its last value.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// The result is never null, even after a failure; ok tells whether root can be used. The parser is
// kept in the State because root refers to its memory, so elements taken from it are valid only
// while the State lives.
std::unique_ptr<State> Sandbox::FetchState() const {
  auto state = std::make_unique<State>();
  httplib::Client client(url_);
  // The self-signed certificate acts as its own authority, so the client can verify the server
  // with it.
  if (!ca_file_.empty()) client.set_ca_cert_path(ca_file_.c_str());
  client.set_connection_timeout(30);
  client.set_read_timeout(60);
  auto res = client.Get("/_sandbox/state");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "cannot read " << url_ << "/_sandbox/state";
    return state;
  }
  state->ok = state->parser.parse(res->body).get(state->root) == simdjson::SUCCESS;
  EXPECT_TRUE(state->ok) << "the sandbox state is not JSON";
  return state;
}

testsupport::ProcessResult RunJob(const std::map<std::string, std::string>& env,
                                  const std::vector<std::string>& args) {
  TempDir cwd;  // empty: no .env is read
  return RunJobIn(cwd.path(), env, args);
}

namespace {

// Common path of the RunJob functions: builds the environment and command line, runs the job and
// records a timeout or launch error as a test failure. The job's exit status is left for the
// caller to check. If both stdout_file and closed_fd are given, the file wins.
testsupport::ProcessResult Launch(
    const std::string& cwd, const std::map<std::string, std::string>& env,
    const std::vector<std::string>& args,
    std::function<void(pid_t, const std::atomic<bool>&)> while_running,
    const std::string& stdout_file = "", int closed_fd = -1) {
  testsupport::ProcessOptions options;
  options.while_running = std::move(while_running);
  options.env = testsupport::SanitizerEnv();
  for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
  options.cwd = cwd;
  options.time_limit = kJobLimit;
  std::vector<std::string> argv = {JobBinary()};
  if (!stdout_file.empty()) {
    // A shell opens the file for the job, as an operator's redirection would.
    argv = {"/bin/sh", "-c",        "out=$1; shift; exec \"$@\" >\"$out\"",
            "sh",      stdout_file, JobBinary()};
  } else if (closed_fd >= 0) {
    // The shell closes the descriptor and starts the job without it.
    argv = {"/bin/sh", "-c", "exec \"$@\" " + std::to_string(closed_fd) + ">&-", "sh", JobBinary()};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = testsupport::RunProcess(argv, options);
  EXPECT_FALSE(run.timed_out) << "the job outlived its time limit";
  EXPECT_TRUE(run.error.empty()) << run.error;
  return run;
}

}  // namespace

testsupport::ProcessResult RunJobIn(const std::string& cwd,
                                    const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& args) {
  return Launch(cwd, env, args, nullptr);
}

testsupport::ProcessResult RunJobTo(const std::string& stdout_file,
                                    const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& args) {
  // The directory is removed when this function returns, after the job has ended. A relative
  // stdout_file would be created in it and lost, so the path should be absolute.
  TempDir cwd;
  return Launch(cwd.path(), env, args, nullptr, stdout_file);
}

testsupport::ProcessResult RunJobWithClosed(int fd, const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& args) {
  TempDir cwd;
  return Launch(cwd.path(), env, args, nullptr, "", fd);
}

// Runs the callback alongside the job, for tests that act on it by pid before it ends.
testsupport::ProcessResult RunJobWhile(
    const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
    std::function<void(pid_t pid, const std::atomic<bool>& ended)> while_running) {
  TempDir cwd;
  return Launch(cwd.path(), env, args, std::move(while_running));
}

// Maps each id in the table to one member of its entry as compact JSON. Strings keep their quotes,
// so {"7":{"name":"A"}} with the member name gives 7 mapped to "A", quotes included.
std::map<std::string, std::string> State::Entries(const std::string& table,
                                                  const std::string& member) const {
  std::map<std::string, std::string> out;
  simdjson::dom::object entries;
  if (!ok || root[table].get(entries) != simdjson::SUCCESS) return out;
  for (auto [id, entry] : entries) out[std::string(id)] = simdjson::minify(entry[member]);
  return out;
}

// The endpoint must match exactly, while part may occur anywhere in the target; an empty part
// accepts any target.
bool State::Received(const std::string& endpoint, const std::string& part) const {
  simdjson::dom::array received;
  if (!ok || root["received"].get(received) != simdjson::SUCCESS) return false;
  for (simdjson::dom::element request : received) {
    std::string_view name, target;
    if (request["endpoint"].get(name) == simdjson::SUCCESS && name == endpoint &&
        request["target"].get(target) == simdjson::SUCCESS &&
        target.find(part) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

double MetricSample(const std::string& metrics, const std::string& series) {
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    // The space after the series name stops a longer name from matching: "runs" does not pick up
    // "runs_total 3". Labels are part of the series and must be written just as they are printed.
    // The first match is used, and -1 means there was none.
    if (line.starts_with(series + " ")) return std::stod(line.substr(series.size() + 1));
  }
  return -1;
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ExpectNoneOf(const testsupport::ProcessResult& run, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty string is found at position 0 of any text, so checking it would always fail.
    if (secret.empty()) continue;
    EXPECT_EQ(run.stdout_text.find(secret), std::string::npos) << "stdout shows " << secret;
    EXPECT_EQ(run.stderr_text.find(secret), std::string::npos) << "stderr shows " << secret;
  }
}

}  // namespace e2e
