/*
 * Common opening steps of the route handlers, plus the parsing they share. BeginCall and
 * BeginCallForAny count and record the request, take a matching fault rule from the state and play
 * it; true means the response is already filled and the handler should leave it alone, false means
 * the handler still has to answer. SegmentAfter and QueryParam read the raw request target, split
 * it first and decode the pieces afterwards, so an escaped separator stays inside its value.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "routes.hpp"

namespace sandbox {

std::string_view ServiceOf(std::string_view path) {
  // The closing slash is part of each prefix, so "/rmm" alone or "/rmmx" falls through to "other".
  if (path.starts_with("/rmm/")) return "rmm";
  if (path.starts_with("/services/")) return "salesforce";
  if (path.starts_with("/teams/") || path.starts_with("/workflows/")) return "teams";
  if (path.starts_with("/_sandbox/")) return "sandbox";
  return "other";
}

namespace {

// "{session}" becomes a new Salesforce session of the data's org, "{base_url}" the sandbox's
// address: a fault can then answer a login in its own form with a session that works.
std::string FillPlaceholders(Context& ctx, std::string text) {
  // The search resumes behind the inserted address, so inserted text is not scanned again and the
  // loop ends. The 10 is the length of "{base_url}", as the 9 below is that of "{session}".
  for (size_t at = text.find("{base_url}"); at != std::string::npos;
       at = text.find("{base_url}", at + ctx.base_url.size())) {
    text.replace(at, 10, ctx.base_url);
  }
  // A session is issued only when the text asks for one, and every occurrence in that text shares
  // it. Each header value and the body are filled by separate calls, so each gets its own session.
  if (text.find("{session}") == std::string::npos) return text;
  const std::string session = ctx.state.IssueSalesforceSession(ctx.data.credentials.sf_org_id);
  for (size_t at = text.find("{session}"); at != std::string::npos;
       at = text.find("{session}", at + session.size())) {
    text.replace(at, 9, session);
  }
  return text;
}

void CountAndRecord(Context& ctx, const httplib::Request& req, std::string_view endpoint) {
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
}

// The body, then blanks, chunk after chunk, until the client goes away or the safety cap is
// reached; either way the provider's false closes the connection, so the answer never ends well.
void AnswerEndlessly(httplib::Response& res, std::string body, const std::string& content_type) {
  // The provider runs after this function has returned, so it shares ownership of both strings.
  auto first = std::make_shared<const std::string>(std::move(body));
  auto blanks = std::make_shared<const std::string>(64 * 1024, ' ');
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kEndlessCapSeconds);
  res.set_chunked_content_provider(
      content_type, [first, blanks, deadline](size_t offset, httplib::DataSink& sink) {
        // Checked before each write, so the last block may run past the byte cap.
        if (offset >= kEndlessCapBytes || std::chrono::steady_clock::now() >= deadline) {
          return false;
        }
        if (offset < first->size()) {
          return sink.write(first->data() + offset, first->size() - offset);
        }
        return sink.write(blanks->data(), blanks->size());
      });
}

// Waits the rule's delay and, when it has a status, answers in its place.
bool ApplyFault(Context& ctx, httplib::Response& res, const std::optional<FaultRule>& fault) {
  if (!fault) return false;
  if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  // Status 0 marks a rule that only delays: the handler then gives its normal answer.
  if (fault->status == 0) return false;
  res.status = fault->status;
  if (!fault->retry_after.empty()) res.set_header("Retry-After", fault->retry_after);
  for (const auto& [name, value] : fault->headers) {
    res.set_header(name, FillPlaceholders(ctx, value));
  }
  std::string body = FillPlaceholders(ctx, fault->body);
  if (fault->endless) {
    AnswerEndlessly(res, std::move(body), fault->content_type);
    return true;
  }
  // Padding comes after the placeholders are filled and before any cut. A body of 10 bytes with
  // pad_to 16 gains 6 blanks; a longer one is left as it is.
  if (body.size() < fault->pad_to) body.append(fault->pad_to - body.size(), ' ');
  if (fault->cut.empty()) {
    res.set_content(std::move(body), fault->content_type.c_str());
    return true;
  }
  // A provider that returns false makes the server close the connection at that point.
  auto sent = std::make_shared<const std::string>(std::move(body));
  // Clamped so that the providers below never read past the body.
  const size_t cut_at = std::min(fault->cut_at, sent->size());
  if (fault->cut == "chunked") {
    res.set_chunked_content_provider(fault->content_type,
                                     [sent, cut_at](size_t offset, httplib::DataSink& sink) {
                                       if (offset >= cut_at) return false;
                                       return sink.write(sent->data() + offset, cut_at - offset);
                                     });
  } else {
    // The full size is announced but only cut_at bytes are sent: with a body of 100 and a cut at
    // 40, the client is promised 100 bytes and loses the connection after 40.
    res.set_content_provider(sent->size(), fault->content_type,
                             [sent, cut_at](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= cut_at) return false;
                               return sink.write(sent->data() + offset,
                                                 std::min(length, cut_at - offset));
                             });
  }
  return true;
}

}  // namespace

bool BeginCall(Context& ctx, const httplib::Request& req, httplib::Response& res,
               std::string_view endpoint, std::string_view id) {
  // Recorded before the fault is played, so a request that a fault answers, or delays, is already
  // in the state.
  CountAndRecord(ctx, req, endpoint);
  return ApplyFault(ctx, res, ctx.state.TakeFault(endpoint, id));
}

bool BeginCallForAny(Context& ctx, const httplib::Request& req, httplib::Response& res,
                     std::string_view endpoint, const std::vector<std::string>& ids,
                     std::optional<FaultRule>* taken) {
  CountAndRecord(ctx, req, endpoint);
  auto fault = ctx.state.TakeFaultForAny(endpoint, ids);
  // The caller gets a copy of the rule, or an empty optional when none matched, even for a rule
  // that only delays and so makes this return false.
  if (taken != nullptr) *taken = fault;
  return ApplyFault(ctx, res, fault);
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
    // Both digits must be there: "%4" has size 2, so i + 2 reaches the end and the whole text is
    // refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::optional<std::string> SegmentAfter(const httplib::Request& req, std::string_view prefix) {
  // The raw target is used because httplib has already decoded req.path: "a%2Fb" must count as one
  // segment and come out as "a/b".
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
    // A name with a broken escape decodes to nothing, which equals no string, so that pair is
    // skipped.
    if (PercentDecode(pair.substr(0, eq), true) != std::string(name)) continue;
    // The first match wins. A name without "=" gives an empty string, while a value with a broken
    // escape gives nothing, just like an absent parameter.
    return PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

}  // namespace sandbox
