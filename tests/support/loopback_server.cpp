/*
 * Runs real HTTP servers on the loopback interface so that tests can check what a client sends and
 * choose what it gets back. In LoopbackServer, httplib's workers bring requests to Dispatch, which
 * records them and then runs the newest matching handler. RawServer works on bare sockets with a
 * single thread that takes one connection at a time. In both, a mutex guards the recorded
 * requests, which the server's threads write and the test reads. LoopbackServer's mutex also
 * guards its routes and the two flags used for shutdown, where stopping_ must be set before
 * httplib is stopped.
 */
#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Bound on every wait of the support code, so that a broken test fails instead of hanging.
constexpr auto kWaitLimit = std::chrono::seconds(15);

// Header names are compared without regard to ASCII case. The casts matter because std::tolower is
// undefined for negative values, which a plain char above 127 can have.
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

// httplib adds these to the request's headers itself; they never came over the wire.
bool IsPseudoHeader(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

// --- throwaway certificate ----------------------------------------------------------------

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificate is passed as both issuer and subject because it signs itself. The "hash" value
// is computed from the subject's public key, so the key must be set before this is called.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) throw std::runtime_error("certificate extension");
  // The certificate receives a copy, appended because of the -1, so the local extension still has
  // to be freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed certificate for 127.0.0.1, ::1 and localhost, valid for a day.
std::pair<std::unique_ptr<EVP_PKEY, KeyFree>, std::unique_ptr<X509, X509Free>> MakeCertificate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("certificate generation");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert.get(), 2);
  // Adding 1 to the process id keeps the serial positive, and processes running side by side get
  // different ones.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), static_cast<long>(::getpid()) + 1);
  // Starting an hour in the past keeps a slightly slow clock from finding the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer and subject are the same name, which lets a verifier treat the certificate as its own
  // root.
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  // Signing comes last because the signature covers the fields and extensions set above; a later
  // change would invalidate it. X509_sign returns the signature's size, or 0 on failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("certificate signature");
  }
  return {std::move(key), std::move(cert)};
}

// Only the certificate goes to disk, as that is all a client needs to verify the server; the
// private key stays in memory.
void WritePem(X509* cert, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(f, cert);
  std::fclose(f);
}

// --- waking kept-alive connections at shutdown --------------------------------------------

int LocalPort(int fd) {
  // Gives -1 for sockets that have no IP port, such as Unix sockets. A bound server port is
  // positive, so -1 cannot match it.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// A listening socket has no peer, so getpeername fails on it. This separates it from accepted
// connections, which share its local port.
bool IsConnected(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

// httplib's workers wait on an idle kept-alive connection until its keep-alive time-out,
// whatever stop() says. Shutting down the server's side of those connections ends the wait.
void ShutdownServedConnections(int port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this directory walk
    // itself has open.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // A client in the same process has the server's port as its remote port, not its local one.
    // With the server on 40000 and a client on 51000, only the socket whose local port is 40000 is
    // shut down. Using shutdown rather than close leaves the descriptor with httplib, which still
    // has to close it.
    if (LocalPort(static_cast<int>(fd)) == port && IsConnected(static_cast<int>(fd))) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
  }
  ::closedir(dir);
}

}  // namespace

// Tells a missing header from one recorded with an empty value; Header() gives "" for both.
bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return true;
  }
  return false;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return "";
}

// --- LoopbackServer -----------------------------------------------------------------------

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

LoopbackServer::LoopbackServer(Options options) {
  if (options.tls) {
    auto [key, cert] = MakeCertificate();
    std::string dir_template =
        (std::filesystem::temp_directory_path() / "loopback-tls-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_template holds the real directory name
    // afterwards.
    if (::mkdtemp(dir_template.data()) == nullptr) throw std::runtime_error("mkdtemp");
    cert_dir_ = dir_template;
    cert_file_ = cert_dir_ + "/cert.pem";
    WritePem(cert.get(), cert_file_);
    // The server takes its own references to the certificate and the key.
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    scheme_ = "https";
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Generous limits leave it to the client whether a connection is reused, so that tests comparing
  // remote_port see the client's behaviour and not the server closing connections.
  server_->set_keep_alive_max_count(100000);
  server_->set_keep_alive_timeout(30);

  // One catch-all handler serves the registered methods, so requests without a route are recorded
  // too, and Handle() can add routes while the server is running.
  Handler all = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  server_->Get(".*", all);
  server_->Post(".*", all);
  server_->Put(".*", all);
  server_->Patch(".*", all);
  server_->Delete(".*", all);
  server_->Options(".*", all);

  // Binding apart from listening makes the port known before the thread starts.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  });
  // The socket already listens; waiting for the accept loop makes stop() effective.
  auto deadline = steady_clock::now() + kWaitLimit;
  // Leaves early if listening has already ended, since is_running() would then not become true and
  // the loop would use up the whole limit.
  while (!server_->is_running() && steady_clock::now() < deadline) {
    std::unique_lock lock(mu_);
    if (finished_) break;
    cv_.wait_for(lock, milliseconds(1));
  }
}

// The server stops before its files are removed. The error_code overload keeps a failed removal
// from throwing out of the destructor.
LoopbackServer::~LoopbackServer() {
  Stop();
  if (!cert_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(cert_dir_, ignored);
  }
}

void LoopbackServer::Stop() {
  {
    // Set before stop() so that handlers blocked in Hold() return; a worker still inside a handler
    // would delay the end of listening.
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  server_->stop();
  auto deadline = steady_clock::now() + kWaitLimit;
  std::unique_lock lock(mu_);
  // The shutdown is repeated about every 20 ms because a connection may be accepted after one pass
  // over the descriptors. The lock is dropped during each pass so that Dispatch and the server
  // thread can take it.
  while (!finished_ && steady_clock::now() < deadline) {
    lock.unlock();
    ShutdownServedConnections(port_);
    lock.lock();
    cv_.wait_for(lock, milliseconds(20), [this] { return finished_; });
  }
  lock.unlock();
  thread_.join();
}

std::string LoopbackServer::BaseURL() const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::Url(std::string_view path) const {
  return BaseURL() + std::string(path);
}

// The pattern is compiled here, so a malformed one throws std::regex_error in the test that
// registers it.
void LoopbackServer::Handle(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  routes_.push_back({std::move(method), std::regex(path), std::move(handler)});
}

// Runs on httplib's worker threads, possibly several at once.
void LoopbackServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.path = req.path;
  for (const auto& [name, value] : req.headers) {
    if (!IsPseudoHeader(name)) rec.headers.emplace_back(name, value);
  }
  rec.body = req.body;
  rec.remote_port = req.remote_port;

  // The handler is copied out and called after the lock is released. A handler may call Hold(),
  // Handle() or Requests(), which lock the same non-recursive mutex and would otherwise deadlock.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a client that has its response can already find the
    // request here. rec is moved from, which is why the matching below reads req.
    requests_.push_back(std::move(rec));
    // Walking backwards lets a test override a general route. With "*" and ".*" registered first
    // and "POST" and "/a" second, POST /a reaches the second and GET /a the first.
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
      if ((it->method == "*" || it->method == req.method) && std::regex_match(req.path, it->path)) {
        handler = it->handler;
        break;
      }
    }
  }
  if (!handler) {
    res.status = 404;
    res.set_content("no handler", "text/plain");
    return;
  }
  handler(req, res);
}

// Returns a copy, because a request arriving later may reallocate the vector.
std::vector<RecordedRequest> LoopbackServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t LoopbackServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

// ADD_FAILURE marks the test as failed without ending it, so the caller goes on with an empty
// record whose remote_port is -1.
RecordedRequest LoopbackServer::LastRequest() const {
  std::lock_guard lock(mu_);
  if (requests_.empty()) {
    ADD_FAILURE() << "the loopback server received no request";
    return {};
  }
  return requests_.back();
}

void LoopbackServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// Waiting releases the mutex, so other requests are still served meanwhile. If the server is
// already stopping, this returns at once.
void LoopbackServer::Hold(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, limit, [this] { return stopping_; });
}

// --- RawServer ----------------------------------------------------------------------------

RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port; LocalPort reads back the one it chose.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port_ = LocalPort(listen_fd_);
  // Started last, because Serve uses the listening descriptor and the members declared after
  // thread_.
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  // The descriptor is closed only after the join, as Serve polls it until it sees stop_.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string RawServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> RawServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short time-out bounds how long the destructor waits for an idle server to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    ::close(fd);
  }
}

void RawServer::Answer(int fd) {
  std::string request;
  size_t want = std::string::npos;  // whole length, once the head is in
  auto deadline = steady_clock::now() + kWaitLimit;
  char buf[4096];
  while (!stop_ && steady_clock::now() < deadline && request.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // The client closed its side or the read failed; what came so far is still recorded and
    // answered.
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
    size_t head_end = request.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      size_t length = 0;
      std::string head = request.substr(0, head_end);
      // Only this copy of the head is lowered; the recorded request keeps its bytes as sent.
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The leading line break ties the match to the start of a header line, so
      // "x-content-length:" is not taken for it.
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the search text: 2 for the line break, 14 for the name and 1 for the
        // colon. strtoul skips the blanks before the number.
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      }
      // A 60-byte head with a declared length of 5 gives 60 + 4 + 5 = 69. Without the header the
      // length is 0 and the request ends with its head.
      want = head_end + 4 + length;
    }
  }
  {
    // Stored before the reply goes out, so a client holding the reply can rely on Requests()
    // containing its request.
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  std::string_view out = reply_;
  while (!out.empty()) {
    // May send only part of the reply, hence the loop. MSG_NOSIGNAL turns a vanished client into
    // an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    out.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace testsupport
