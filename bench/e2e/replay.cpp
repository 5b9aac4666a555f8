// The floor of the job's requests: the requests a sandbox received during a run of the job, sent
// again by a bare libcurl program, in the same order, one after the other, on one kept-alive
// handle per service, to a fresh sandbox with the same data, latency and seed (so that its
// tokens and sessions are those the recorded requests carry). No JSON, logging or threads:
// what is left is what libcurl, OpenSSL and the kernel take for these very requests and answers.
//
//   replay_bench STATE_FILE CA_FILE rmm=URL salesforce=URL teams=URL
//
// STATE_FILE is the sandbox's GET /_sandbox/state after the run (its `received` list, kept whole
// with --received-limit all). Prints, for the whole replay from libcurl's set-up to the last
// answer: "requests=N wall_us=W user_us=U sys_us=S errors=E" (E: answers of status 400 or more,
// or no answer).
#include <curl/curl.h>
#include <simdjson.h>
#include <strings.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "usage.hpp"

namespace {

struct Recorded {
  std::string service;
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value", those the client chose
  std::string body;
  bool compressed = false;  // the client accepted compressed answers
};

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The requests of the three services, in the order the sandbox received them.
bool Load(const char* path, const std::map<std::string, std::string>& bases,
          std::vector<Recorded>& out) {
  simdjson::dom::parser parser;
  simdjson::dom::element state;
  simdjson::dom::array received;
  if (parser.load(path).get(state) != simdjson::SUCCESS ||
      state["received"].get(received) != simdjson::SUCCESS) {
    return false;
  }
  for (simdjson::dom::element r : received) {
    Recorded one;
    one.service = std::string(r["service"].get_string().value_unsafe());
    auto base = bases.find(one.service);
    if (base == bases.end()) continue;  // the state reads of the benchmark itself
    one.method = std::string(r["method"].get_string().value_unsafe());
    one.url = base->second + std::string(r["target"].get_string().value_unsafe());
    one.body = std::string(r["body"].get_string().value_unsafe());
    simdjson::dom::array headers;
    if (r["headers"].get(headers) != simdjson::SUCCESS) return false;
    for (simdjson::dom::element pair : headers) {
      std::string_view name, value;
      if (pair.at(0).get(name) != simdjson::SUCCESS || pair.at(1).get(value) != simdjson::SUCCESS) {
        return false;
      }
      // libcurl writes these itself, for the address and body it sends.
      if (SameName(name, "Host") || SameName(name, "Content-Length")) continue;
      if (SameName(name, "Accept-Encoding")) {
        one.compressed = true;
        continue;
      }
      one.headers.push_back(std::string(name) + ": " + std::string(value));
    }
    out.push_back(std::move(one));
  }
  return true;
}

size_t Keep(char* data, size_t size, size_t count, void* answer) {
  static_cast<std::string*>(answer)->append(data, size * count);
  return size * count;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

HeaderList Headers(const Recorded& r) {
  curl_slist* list = nullptr;
  for (const auto& h : r.headers) list = curl_slist_append(list, h.c_str());
  // Headers libcurl adds on its own unless told not to; the job sends them only when the
  // request has them.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    bool given = false;
    for (const auto& h : r.headers) given = given || SameName(h.substr(0, h.find(':')), name);
    if (!given) list = curl_slist_append(list, (std::string(name) + ":").c_str());
  }
  return HeaderList(list, &curl_slist_free_all);
}

// Sends one request on the service's handle; false when no answer came or it was an error.
bool Send(CURL* h, const Recorded& r, curl_slist* headers, std::string& answer) {
  answer.clear();
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, r.compressed ? "" : nullptr);
  if (r.method == "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method == "POST" ? nullptr : r.method.c_str());
  }
  if (curl_easy_perform(h) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status < 400;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: replay_bench STATE_FILE CA_FILE rmm=URL salesforce=URL teams=URL\n");
    return 2;
  }
  std::map<std::string, std::string> bases;
  for (int i = 3; i < 6; ++i) {
    const std::string_view arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string_view::npos) return 2;
    bases[std::string(arg.substr(0, eq))] = std::string(arg.substr(eq + 1));
  }
  std::vector<Recorded> requests;
  if (!Load(argv[1], bases, requests) || requests.empty()) {
    std::fprintf(stderr, "replay_bench: no recorded requests in %s\n", argv[1]);
    return 1;
  }
  std::vector<HeaderList> headers;
  headers.reserve(requests.size());
  for (const auto& r : requests) headers.push_back(Headers(r));

  const bench::Usage before = bench::Now();
  const auto start = std::chrono::steady_clock::now();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::string answer;
  std::map<std::string, CURL*> handles;
  for (const auto& [service, base] : bases) {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Keep);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    handles[service] = h;
  }
  long errors = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!Send(handles[requests[i].service], requests[i], headers[i].get(), answer)) ++errors;
  }
  for (auto& [service, h] : handles) curl_easy_cleanup(h);
  const auto wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  const bench::Usage after = bench::Now();
  std::printf("requests=%zu wall_us=%.0f user_us=%.0f sys_us=%.0f errors=%ld\n", requests.size(),
              wall, after.user - before.user, after.sys - before.sys, errors);
  return 0;
}
