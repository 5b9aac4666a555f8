// The collection upsert's answer, and the ways a fault rule spoils it after the records are
// written: what a proxy that rewrites answers, or a connection lost on the way back, leaves of it.

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "routes.hpp"

namespace sandbox {

namespace {

constexpr char kJson[] = "application/json;charset=UTF-8";

std::string ListOf(const std::vector<std::string>& results) {
  std::string out = "[";
  for (size_t i = 0; i < results.size(); ++i) out += (i ? "," : "") + results[i];
  return out + "]";
}

// The result without its "success" member (written first by the handler).
std::string WithoutSuccess(std::string result) {
  for (const char* member : {"\"success\":true,", "\"success\":false,"}) {
    if (auto at = result.find(member); at != std::string::npos) {
      result.erase(at, std::string_view(member).size());
    }
  }
  return result;
}

// Headers of a 200 that promise the body, then nothing until the client leaves (or the cap).
void Hang(httplib::Response& res, size_t length) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kEndlessCapSeconds);
  res.set_content_provider(length, kJson, [deadline](size_t, size_t, httplib::DataSink& sink) {
    while (std::chrono::steady_clock::now() < deadline && sink.is_writable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  });
}

}  // namespace

void AnswerCollection(httplib::Response& res, std::vector<std::string> results,
                      const std::optional<FaultRule>& fault) {
  res.status = 200;
  const std::string how = fault ? fault->answer : "";
  if (how == "short" && !results.empty()) results.pop_back();
  if (how == "long") {
    results.push_back(R"({"id":"a0Xextra","success":true,"errors":[],"created":false})");
  }
  if (how == "reorder") std::reverse(results.begin(), results.end());
  if (how == "no_success" && !results.empty()) results.front() = WithoutSuccess(results.front());
  std::string body = ListOf(results);
  if (how == "not_list") body = R"({"results":)" + body + "}";
  if (how == "hang") return Hang(res, body.size());
  if (how == "cut") {
    auto sent = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(sent->size(), kJson,
                             [sent](size_t offset, size_t, httplib::DataSink& sink) {
                               const size_t half = sent->size() / 2;
                               if (offset >= half) return false;
                               return sink.write(sent->data() + offset, half - offset);
                             });
    return;
  }
  res.set_content(std::move(body), kJson);
}

}  // namespace sandbox
