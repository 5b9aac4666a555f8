#include "platform/http/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http/http_lines.hpp"
#include "platform/http/http_pool.hpp"
#include "platform/http/redirect.hpp"
#include "platform/padding.hpp"
#include "platform/strings.hpp"
#include "platform/url.hpp"

#ifndef BRINDLESYNC_VERSION
#define BRINDLESYNC_VERSION "dev"
#endif

namespace platform::http {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr long kMaxIdleConnections = 256;
// A body is reserved at once up to this announced length; a longer one grows as it comes.
constexpr curl_off_t kMaxReservedBody = curl_off_t{1} << 30;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// --- request building ---------------------------------------------------------------------

bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// A header value may not end the header line early.
bool IsValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool HasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

bool Append(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// The request's own headers, plus empty entries that keep curl from adding its defaults.
tl::expected<SlistPtr, std::string> BuildHeaders(const Request& request) {
  SlistPtr list;
  for (const auto& h : request.headers) {
    if (!IsToken(h.name)) return tl::unexpected("invalid header field name \"" + h.name + "\"");
    if (!IsValidHeaderValue(h.value)) {
      return tl::unexpected("invalid header field value for \"" + h.name + "\"");
    }
    // "Name;" is curl's way of sending a header with an empty value ("Name:" would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    if (!Append(list, line)) return tl::unexpected(std::string("out of memory"));
  }
  for (std::string_view name : {"Accept", "Content-Type", "Expect"}) {
    if (HasHeader(request.headers, name)) continue;
    if (!Append(list, std::string(name) + ":")) return tl::unexpected(std::string("out of memory"));
  }
  return list;
}

// Loopback addresses are never sent through a proxy; other hosts follow no_proxy.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  std::string list = env != nullptr ? env : "";
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.0/8,::1";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// --- answer reading -----------------------------------------------------------------------

struct Received {
  CURL* handle = nullptr;     // of the transfer, for what curl knows of the answer
  long status = 0;            // of the last status line seen
  bool headers_done = false;  // the header block of that status line is complete
  std::vector<Header> headers;
  std::string body;
  std::size_t limit = 0;   // largest body read, 0 for none
  bool too_large = false;  // the body went past the limit
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  std::string_view line(data, size * count);
  if (auto status = ParseStatusLine(line)) {
    // A new answer (an interim 1xx one, a redirect, or the final one) starts afresh.
    r->headers.clear();
    r->headers_done = false;
    r->status = *status;
    return line.size();
  }
  const HeaderLine parsed = ParseHeaderLine(line, !r->headers.empty());
  switch (parsed.kind) {
    case HeaderLine::Kind::End:
      r->headers_done = true;
      break;
    case HeaderLine::Kind::Continuation:
      r->headers.back().value += " ";
      r->headers.back().value += parsed.value;
      break;
    case HeaderLine::Kind::Field:
      r->headers.push_back({std::string(parsed.name), std::string(parsed.value)});
      break;
    case HeaderLine::Kind::Ignored:
      break;
  }
  return line.size();
}

// Room for the whole announced body, and the JSON reader's padding after it, so that the body
// is neither copied while it grows nor copied again to be decoded.
void ReserveAnnounced(Received& r) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(r.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return;
  if (length <= 0 || length > kMaxReservedBody) return;
  if (r.limit != 0 && static_cast<std::size_t>(length) > r.limit) return;
  // The padding of json::ReserveForDecode, in the same allocation: reserving it afterwards
  // would double the capacity of a full body.
  r.body.reserve(static_cast<size_t>(length) + kDecodePadding);
}

// An answer of unknown length may end without the padding. One exact copy then, in place of the
// one the JSON reader would make (json::ReserveForDecode would double the capacity instead).
void PadForDecode(std::string& body) {
  if (body.empty() || body.capacity() - body.size() >= kDecodePadding) return;
  std::string padded;
  padded.reserve(body.size() + kDecodePadding);
  padded.append(body);
  body.swap(padded);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  if (r->body.empty()) ReserveAnnounced(*r);
  if (r->limit != 0 && size * count > r->limit - r->body.size()) {
    r->too_large = true;
    r->body.append(data, r->limit - r->body.size());
    return 0;  // ends the transfer
  }
  r->body.append(data, size * count);
  return size * count;
}

// "Post", "Get", ... as the error texts write the method.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    auto c = static_cast<unsigned char>(method[i]);
    out += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

// A failure of the exchange; `what` names it in the error's reason token.
tl::unexpected<Error> Failure(const Request& request, std::string_view reason,
                              std::string what = "request", bool transient = false) {
  return tl::unexpected(Error::Transport(FailureText(request.method, request.url, reason),
                                         std::move(what), transient));
}

// What a failed exchange was, for the reason token: "timeout", "connect", "tls", "reset",
// "too_large" or "other".
std::string FailureKind(CURLcode rc, bool too_large) {
  if (too_large || rc == CURLE_FILESIZE_EXCEEDED) return "too_large";
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return "timeout";
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "tls";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return "reset";
    default:
      return "other";
  }
}

// Failures of the network or of the peer that a later try may not meet: the connection refused,
// reset or closed before the answer, the time-out, a name that did not resolve.
bool IsTransient(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

#define SETOPT(h, opt, value)                             \
  do {                                                    \
    CURLcode rc_ = curl_easy_setopt((h), (opt), (value)); \
    if (rc_ != CURLE_OK) return curl_easy_strerror(rc_);  \
  } while (0)

// Sets every option of one request; gives an error text, or an empty one.
std::string Configure(CURL* h, const Request& request, const std::string& method,
                      curl_slist* headers, const Options& options, CURLSH* share,
                      Received& received, char* error_buffer, const std::string& no_proxy) {
  SETOPT(h, CURLOPT_ERRORBUFFER, error_buffer);
  if (share != nullptr) SETOPT(h, CURLOPT_SHARE, share);
  SETOPT(h, CURLOPT_URL, request.url.c_str());
  SETOPT(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as given: "." and ".." segments are the server's to read.
  SETOPT(h, CURLOPT_PATH_AS_IS, 1L);
  SETOPT(h, CURLOPT_NOSIGNAL, 1L);
  SETOPT(h, CURLOPT_NOPROXY, no_proxy.c_str());
  SETOPT(h, CURLOPT_USERAGENT, "brindlesync/" BRINDLESYNC_VERSION);
  SETOPT(h, CURLOPT_ACCEPT_ENCODING, "");
  SETOPT(h, CURLOPT_HTTPHEADER, headers);
  // Redirects are followed by Client::Do, which checks where they lead first.
  SETOPT(h, CURLOPT_FOLLOWLOCATION, 0L);
  SETOPT(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (options.max_answer_bytes != 0) {
    SETOPT(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_answer_bytes));
  }
  if (options.timeout.count() > 0) {
    SETOPT(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  // Idle connections kept in the shared pool: enough for every task of a run side by side, so
  // that none is closed only to be opened again.
  SETOPT(h, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
  SETOPT(h, CURLOPT_TCP_KEEPALIVE, 1L);
  SETOPT(h, CURLOPT_TCP_KEEPIDLE, 15L);
  SETOPT(h, CURLOPT_TCP_KEEPINTVL, 15L);
  if (std::string file = Env("SSL_CERT_FILE"); !file.empty()) {
    SETOPT(h, CURLOPT_CAINFO, file.c_str());
  }
  if (std::string dir = Env("SSL_CERT_DIR"); !dir.empty()) {
    SETOPT(h, CURLOPT_CAPATH, dir.c_str());
  }
  SETOPT(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  SETOPT(h, CURLOPT_HEADERDATA, &received);
  SETOPT(h, CURLOPT_WRITEFUNCTION, &OnBody);
  SETOPT(h, CURLOPT_WRITEDATA, &received);

  // POST, PUT and PATCH always declare a length, 0 without a body: servers may refuse (411)
  // or wait on such a request otherwise.
  std::optional<std::string_view> body;
  if (request.body) body = *request.body;
  if (!body && (method == "POST" || method == "PUT" || method == "PATCH")) body = "";
  if (body) {
    // curl keeps a pointer to the body, which `request` holds for the whole transfer. A POST
    // set without a custom method lets redirects of 301/302/303 go on as GET, like browsers.
    SETOPT(h, CURLOPT_POST, 1L);
    SETOPT(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    SETOPT(h, CURLOPT_POSTFIELDS, body->data());
    if (method != "POST") SETOPT(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    SETOPT(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    SETOPT(h, CURLOPT_NOBODY, 1L);
  } else {
    SETOPT(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return "";
}

#undef SETOPT

}  // namespace

std::string FailureText(std::string_view method, std::string_view address,
                        std::string_view reason) {
  return MethodWord(method) + " \"" + url::RedactPassword(address) + "\": " + std::string(reason);
}

namespace {

// One exchange, without following a redirect; `redirect_url` gets where a redirect answer points.
tl::expected<Response, Error> Exchange(const Request& request, const Options& options,
                                       ConnectionPool* pool, std::string& redirect_url) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) return Failure(request, "invalid method \"" + method + "\"");
  auto parsed = url::Parse(request.url);
  if (!parsed) return Failure(request, parsed.error().Text());
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Failure(request, "unsupported protocol scheme \"" + parsed->scheme + "\"");
  }
  if (parsed->host.empty()) return Failure(request, "no Host in request URL");
  auto headers = BuildHeaders(request);
  if (!headers) return Failure(request, headers.error());

  Lease lease(pool);
  if (lease.get() == nullptr) return Failure(request, "cannot create a curl handle");
  Received received;
  received.handle = lease.get();
  received.limit = options.max_answer_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string no_proxy = NoProxyList();
  std::string setup =
      Configure(lease.get(), request, method, headers->get(), options,
                pool != nullptr ? pool->share() : nullptr, received, error_buffer, no_proxy);
  if (!setup.empty()) return Failure(request, setup);

  CURLcode rc = curl_easy_perform(lease.get());
  std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  if (received.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    reason = "answer larger than the limit of " +
             std::to_string(options.max_answer_bytes / (1024 * 1024)) + " MB";
  }
  // The handle goes back to the pool without pointers into this frame.
  curl_easy_setopt(lease.get(), CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK && !(received.headers_done && received.status >= 200)) {
    return Failure(request, reason, FailureKind(rc, received.too_large),
                   IsTransient(rc) && !received.too_large);
  }
  Response response;
  response.status = received.status;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) response.status = code;
    char* location = nullptr;
    if (IsRedirect(response.status) &&
        curl_easy_getinfo(lease.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
        location != nullptr) {
      redirect_url = location;
    }
  } else {
    response.read_error = Error::Transport(reason, FailureKind(rc, received.too_large),
                                           IsTransient(rc) && !received.too_large);
  }
  response.headers = std::move(received.headers);
  PadForDecode(received.body);
  response.body = std::move(received.body);
  return response;
}

}  // namespace

tl::expected<Response, Error> Client::Do(const Request& request) const {
  const Request* current = &request;
  Request next;  // the request a redirect asks for, once there is one
  for (long hops = 0;; ++hops) {
    std::string redirect_url;
    auto response = Exchange(*current, options_, pool_, redirect_url);
    // A redirect without a Location, or one whose answer failed, is the answer.
    if (!response || redirect_url.empty()) return response;
    if (hops == kMaxRedirects) {
      return Failure(request, "stopped after " + std::to_string(kMaxRedirects) + " redirects",
                     "redirect");
    }
    if (auto refused = RefuseRedirect(current->url, redirect_url)) {
      return Failure(request, *refused, "redirect");
    }
    const NextHop hop =
        HopAfter(response->status, current->method.empty() ? "GET" : current->method);
    Request following = *current;
    following.method = hop.method;
    following.url = redirect_url;
    if (!hop.keep_body) following.body = std::nullopt;
    next = std::move(following);
    current = &next;
  }
}

}  // namespace platform::http
