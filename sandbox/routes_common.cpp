#include <chrono>
#include <thread>

#include "routes.hpp"

namespace sandbox {

std::string_view ServiceOf(std::string_view path) {
  if (path.starts_with("/rmm/")) return "rmm";
  if (path.starts_with("/services/")) return "salesforce";
  if (path.starts_with("/teams/") || path.starts_with("/workflows/")) return "teams";
  if (path.starts_with("/_sandbox/")) return "sandbox";
  return "other";
}

bool BeginCall(Context& ctx, const httplib::Request& req, httplib::Response& res,
               std::string_view endpoint, std::string_view id) {
  ctx.state.CountRequest(endpoint);
  ReceivedRequest record;
  record.service = std::string(ServiceOf(req.path));
  record.endpoint = std::string(endpoint);
  record.method = req.method;
  record.target = req.target;
  for (const auto& [name, value] : req.headers) {
    // httplib adds these itself; they did not come from the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    record.headers.emplace_back(name, value);
  }
  record.body = req.body;
  ctx.state.Record(std::move(record));

  auto fault = ctx.state.TakeFault(endpoint, id);
  if (!fault) return false;
  if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault->status == 0) return false;
  res.status = fault->status;
  res.set_content(fault->body, fault->content_type.c_str());
  return true;
}

std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(plus_is_space && text[i] == '+' ? ' ' : text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> SegmentAfter(const httplib::Request& req, std::string_view prefix) {
  std::string_view raw = req.target;
  raw = raw.substr(0, raw.find('?'));
  if (!raw.starts_with(prefix)) return std::nullopt;
  raw.remove_prefix(prefix.size());
  if (raw.empty() || raw.find('/') != std::string_view::npos) return std::nullopt;
  return PercentDecode(raw);
}

std::optional<std::string> QueryParam(const httplib::Request& req, std::string_view name) {
  const size_t question = req.target.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(req.target).substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != std::string(name)) continue;
    return PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace sandbox
