#pragma once

// Whole-job runs: brindlesync against brindlesync-sandbox, both as separate processes. The
// sandbox stands in for the RMM server, Salesforce and the Teams webhook on 127.0.0.1; its
// state (GET /_sandbox/state) tells what the job wrote.

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <simdjson.h>

#include "support/process.hpp"

namespace e2e {

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `text` to a file of the directory and gives its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// A self-signed certificate for 127.0.0.1, made with the openssl command.
struct Certificate {
  std::string cert_file;
  std::string key_file;
};
// Empty paths, and a test failure, when openssl fails.
Certificate MakeCertificate(const TempDir& dir);

// The demo data set with its fault rules replaced by `faults_json` (a JSON array).
std::string DemoDataWithFaults(const std::string& faults_json);
// The data set of a data file with its fault rules replaced by `faults_json`.
std::string DataWithFaults(const std::string& data_file, const std::string& faults_json);
// A data set made by the sandbox's generator (its --generate mode), as text.
std::string GeneratedData(long accounts, long agents, long contacts);
// The demo data file of the repository.
std::string DemoDataFile();

// The sandbox's state, parsed.
struct State {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  bool ok = false;

  // The element at a JSON pointer ("/organizations/<id>/record/name"); a test failure and null
  // when there is none.
  simdjson::dom::element At(const std::string& pointer) const;
  // The element at the pointer as compact JSON text, or "<missing>".
  std::string Json(const std::string& pointer) const;
  // The text at the pointer, or "<missing>".
  std::string Text(const std::string& pointer) const;
  // The number of members of the object at the pointer (0 when it is not an object).
  size_t Size(const std::string& pointer) const;
  bool Has(const std::string& pointer) const;
  // The request counts added up per service ("rmm.agents" counts for "rmm", "sf.query" for
  // "salesforce"); the state reads themselves count for "sandbox".
  std::map<std::string, std::int64_t> RequestsPerService() const;
  // The request count of one endpoint ("sf.upsert"), 0 when it was never called.
  std::int64_t Requests(const std::string& endpoint) const;
  // Every value of the header `name` that the service's requests carried.
  std::vector<std::string> HeaderValues(const std::string& service, const std::string& name) const;
  // Id -> the compact JSON at `member` of each entry of the object `table` ("assets", "fields").
  std::map<std::string, std::string> Entries(const std::string& table,
                                             const std::string& member) const;
  // Whether a request whose target holds `part` came for the endpoint ("rmm.agents").
  bool Received(const std::string& endpoint, const std::string& part) const;
};

// The sample of a metric line ("name{labels} value") of a metrics text; -1 when absent.
double MetricSample(const std::string& metrics, const std::string& series);
// A file's whole content; empty when it cannot be read.
std::string ReadFile(const std::string& path);

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// `text` with every `from` replaced by `to`. Built anew rather than replaced in place: some cases
// replace 100,000 characters of a long text, and moving its tail each time takes seconds.
inline std::string Replace(const std::string& text, const std::string& from,
                           const std::string& to) {
  if (from.empty()) return text;
  std::string out;
  size_t done = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  return out.append(text, done);
}

// One sandbox process for the length of a test.
class Sandbox {
 public:
  // Starts the sandbox binary (BRINDLESYNC_SANDBOX) with the data file and extra arguments (e.g.
  // "--batch-size", "2"); serves HTTPS when a certificate is given. Fails the test when it does not
  // print its ready line within a generous limit.
  Sandbox(const std::string& data_file, const std::vector<std::string>& extra_args = {},
          const Certificate* tls = nullptr);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  bool ready() const { return !url_.empty(); }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT": every service, and the state.
  const std::string& url() const { return url_; }
  // With "--port-per-service": each service's own address, by name ("rmm", "salesforce",
  // "teams"); else empty.
  const std::map<std::string, std::string>& services() const { return services_; }

  // The job's settings for this sandbox, as its --job-env mode gives them (each service at its
  // own address when it has one); `args` are more of its options ("--auth", "jwt").
  std::map<std::string, std::string> JobEnv(const std::vector<std::string>& args = {}) const;

  // GET /_sandbox/state.
  std::unique_ptr<State> FetchState() const;

 private:
  std::string data_file_;
  std::string ca_file_;
  std::string log_file_;
  TempDir dir_;
  pid_t pid_ = -1;
  std::string url_;
  std::map<std::string, std::string> services_;
};

// Runs the job (BRINDLESYNC_BIN) with exactly these variables (plus the sanitizer settings) in an
// empty working directory, bounded in time.
// `args` follow the program name.
testsupport::ProcessResult RunJob(const std::map<std::string, std::string>& env,
                                  const std::vector<std::string>& args = {});

// The same, with `while_running` run beside the job (to signal it mid-run).
testsupport::ProcessResult RunJobWhile(
    const std::map<std::string, std::string>& env, const std::vector<std::string>& args,
    std::function<void(pid_t pid, const std::atomic<bool>& ended)> while_running);

// The same with the job's standard output sent to `stdout_file` ("/dev/full", say).
testsupport::ProcessResult RunJobTo(const std::string& stdout_file,
                                    const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& args);

// The same with the job's descriptor `fd` (0, 1 or 2) closed, as a scheduler that starts it
// with `<&-`, `>&-` or `2>&-` does.
testsupport::ProcessResult RunJobWithClosed(int fd, const std::map<std::string, std::string>& env,
                                            const std::vector<std::string>& args);

// The same in the working directory `cwd`, where the job looks for its .env.
testsupport::ProcessResult RunJobIn(const std::string& cwd,
                                    const std::map<std::string, std::string>& env,
                                    const std::vector<std::string>& args = {});

// Stops a child process: SIGTERM, then SIGKILL when it is still there after a generous limit.
void StopChild(pid_t pid);

// Fails the test when any of the texts appears on the run's standard output or error.
void ExpectNoneOf(const testsupport::ProcessResult& run, const std::vector<std::string>& secrets);

}  // namespace e2e
