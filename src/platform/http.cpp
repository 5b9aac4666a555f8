#include "platform/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/json.hpp"
#include "platform/url.hpp"

#ifndef BRINDLESYNC_VERSION
#define BRINDLESYNC_VERSION "dev"
#endif

namespace platform::http {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 16;
// A body is reserved at once up to this announced length; a longer one grows as it comes.
constexpr curl_off_t kMaxReservedBody = curl_off_t{1} << 30;

// --- process-wide state -------------------------------------------------------------------

// libcurl's global set-up, once, before any handle exists.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Connections, TLS sessions and DNS answers shared by every handle of the process.
class SharedPool {
 public:
  SharedPool() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedPool::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedPool::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  SharedPool(const SharedPool&) = delete;
  SharedPool& operator=(const SharedPool&) = delete;

  CURLSH* share() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedPool*>(self)->locks_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedPool*>(self)->locks_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Easy handles kept for reuse, so that a request does not pay for setting one up.
class HandlePool {
 public:
  EasyPtr Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        EasyPtr h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return EasyPtr(curl_easy_init());
  }
  void Give(EasyPtr h) {
    curl_easy_reset(h.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(h));
  }

 private:
  std::mutex mu_;
  std::vector<EasyPtr> idle_;
};

// Never destroyed: tasks may still be sending while the process ends, and the shared pool must
// outlive every handle.
SharedPool& Shared() {
  GlobalInit();
  static SharedPool* pool = new SharedPool();
  return *pool;
}

HandlePool& Handles() {
  static HandlePool* pool = new HandlePool();
  return *pool;
}

// A handle from the pool for one request, given back (reset) afterwards.
class Lease {
 public:
  Lease() : h_(Handles().Take()) {}
  ~Lease() {
    if (h_) Handles().Give(std::move(h_));
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  CURL* get() const { return h_.get(); }

 private:
  EasyPtr h_;
};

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

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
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
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer (an interim 1xx one, a redirect, or the final one) starts afresh.
    r->headers.clear();
    r->headers_done = false;
    r->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) r->status = std::strtol(line.data() + sp + 1, nullptr, 10);
    return line.size();
  }
  std::string_view trimmed = Trim(line);
  if (trimmed.empty()) {
    r->headers_done = true;
    return line.size();
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r->headers.empty()) {
    r->headers.back().value += " ";
    r->headers.back().value += trimmed;
    return line.size();
  }
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return line.size();
  r->headers.push_back(
      {std::string(Trim(trimmed.substr(0, colon))), std::string(Trim(trimmed.substr(colon + 1)))});
  return line.size();
}

// Room for the whole announced body, and the JSON reader's padding after it, so that the body
// is neither copied while it grows nor copied again to be decoded.
void ReserveAnnounced(Received& r) {
  curl_off_t length = -1;
  if (curl_easy_getinfo(r.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return;
  if (length <= 0 || length > kMaxReservedBody) return;
  // The padding of json::ReserveForDecode, in the same allocation: reserving it afterwards
  // would double the capacity of a full body.
  r.body.reserve(static_cast<size_t>(length) + simdjson::SIMDJSON_PADDING);
}

// An answer of unknown length may end without the padding. One exact copy then, in place of the
// one the JSON reader would make (json::ReserveForDecode would double the capacity instead).
void PadForDecode(std::string& body) {
  if (body.empty() || body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING) return;
  std::string padded;
  padded.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  padded.append(body);
  body.swap(padded);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* r = static_cast<Received*>(user);
  if (r->body.empty()) ReserveAnnounced(*r);
  r->body.append(data, size * count);
  return size * count;
}

// An answer that curl goes on to follow is not the final one.
bool IsFollowedRedirect(const Received& r) {
  bool redirect =
      r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308;
  return redirect && HasHeader(r.headers, "Location");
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

tl::unexpected<TransportError> Failure(const Request& request, std::string reason) {
  return tl::unexpected(TransportError{request.method, request.url, std::move(reason)});
}

#define SETOPT(h, opt, value)                             \
  do {                                                    \
    CURLcode rc_ = curl_easy_setopt((h), (opt), (value)); \
    if (rc_ != CURLE_OK) return curl_easy_strerror(rc_);  \
  } while (0)

// Sets every option of one request; gives an error text, or an empty one.
std::string Configure(CURL* h, const Request& request, const std::string& method,
                      curl_slist* headers, const Options& options, Received& received,
                      char* error_buffer, const std::string& no_proxy) {
  SETOPT(h, CURLOPT_ERRORBUFFER, error_buffer);
  SETOPT(h, CURLOPT_SHARE, Shared().share());
  SETOPT(h, CURLOPT_URL, request.url.c_str());
  SETOPT(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The path goes out as given: "." and ".." segments are the server's to read.
  SETOPT(h, CURLOPT_PATH_AS_IS, 1L);
  SETOPT(h, CURLOPT_NOSIGNAL, 1L);
  SETOPT(h, CURLOPT_NOPROXY, no_proxy.c_str());
  SETOPT(h, CURLOPT_USERAGENT, "brindlesync/" BRINDLESYNC_VERSION);
  SETOPT(h, CURLOPT_ACCEPT_ENCODING, "");
  SETOPT(h, CURLOPT_HTTPHEADER, headers);
  SETOPT(h, CURLOPT_FOLLOWLOCATION, 1L);
  SETOPT(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SETOPT(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (options.timeout.count() > 0) {
    SETOPT(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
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
  static const std::string kNoBody;
  const std::string* body = request.body ? &*request.body : nullptr;
  if (body == nullptr && (method == "POST" || method == "PUT" || method == "PATCH")) {
    body = &kNoBody;
  }
  if (body != nullptr) {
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

std::string TransportError::Text() const {
  return MethodWord(method) + " \"" + url::RedactPassword(url) + "\": " + reason;
}

tl::expected<Response, TransportError> Client::Do(const Request& request) const {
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

  Lease lease;
  if (lease.get() == nullptr) return Failure(request, "cannot create a curl handle");
  Received received;
  received.handle = lease.get();
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string no_proxy = NoProxyList();
  std::string setup = Configure(lease.get(), request, method, headers->get(), options_, received,
                                error_buffer, no_proxy);
  if (!setup.empty()) return Failure(request, setup);

  CURLcode rc = curl_easy_perform(lease.get());
  std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
  // The handle goes back to the pool without pointers into this frame.
  curl_easy_setopt(lease.get(), CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK &&
      !(received.headers_done && received.status >= 200 && !IsFollowedRedirect(received))) {
    return Failure(request, reason);
  }
  Response response;
  response.status = received.status;
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) response.status = code;
  } else {
    response.read_error = Error(reason);
  }
  response.headers = std::move(received.headers);
  PadForDecode(received.body);
  response.body = std::move(received.body);
  return response;
}

}  // namespace platform::http
