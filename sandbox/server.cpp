#include "server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "oauth.hpp"
#include "routes.hpp"

namespace sandbox {
namespace {

// The connection the current worker thread serves: httplib hands each accepted connection to
// the task queue as one task, so a task is a connection.
thread_local std::uint64_t current_connection = 0;

// When the request the current worker thread answers was read. The simulated latency runs from
// there to the moment the answer leaves, so the sandbox's own work is inside it, not added to it.
thread_local timespec request_read{};

void NoteRequestRead() { clock_gettime(CLOCK_MONOTONIC, &request_read); }

// Whether the request the current worker thread answers reached the routes: one that did not was
// no HTTP request (bytes of something else written into the connection), answered 400 by the
// HTTP library.
thread_local bool request_routed = false;

// Holds the answer until `latency_ms` after the request was read. The thread's timer slack
// (50 us by default) is cut to 1 ns so that the wake-up comes on time.
void WaitOutLatency(int latency_ms) {
  thread_local const bool precise = prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0) == 0;
  (void)precise;
  timespec until = request_read;
  until.tv_sec += latency_ms / 1000;
  until.tv_nsec += static_cast<long>(latency_ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The server's task queue. httplib hands it each accepted connection as one task, which holds
// its worker for as long as the connection stays open (keep-alive included). A fixed pool would
// leave a connection beyond its size unanswered until another closes, so this one starts a
// worker whenever a connection would otherwise wait, up to kMaxWorkers, and keeps its workers
// for later connections.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(State& state) : state_(state) {
    std::lock_guard lock(mutex_);
    while (workers_.size() < kInitialWorkers) StartWorker();
  }

  void enqueue(std::function<void()> fn) override {
    const std::uint64_t id = ++next_connection;
    state_.NoteConnectionAccepted();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back([this, id, fn = std::move(fn)] {
        current_connection = id;
        fn();
        state_.ForgetConnection(id);
        current_connection = 0;
      });
      if (idle_ < jobs_.size() && workers_.size() < kMaxWorkers) StartWorker();
    }
    ready_.notify_one();
  }

  ~ConnectionPool() override { shutdown(); }

  // Serves the connections still queued, then ends the workers; a second call does nothing.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& worker : workers_) {
      if (worker.joinable()) worker.join();
    }
  }

  // Workers started before the first connection; more come as connections need them.
  static constexpr size_t kInitialWorkers = 8;
  // Connections served at once; beyond that a new connection waits for one to close.
  static constexpr size_t kMaxWorkers = 1024;

 private:
  void StartWorker() {  // with mutex_ held
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: the connection waits for a worker that is already there.
    }
  }

  void Work() {
    std::unique_lock lock(mutex_);
    while (true) {
      ++idle_;
      ready_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
      --idle_;
      if (jobs_.empty()) return;  // stopping, and nothing left to serve
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Connections of every listener are numbered in one sequence: the state tells them apart.
  static inline std::atomic<std::uint64_t> next_connection{0};

  State& state_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;  // workers waiting for a connection
  bool stopping_ = false;
};

// Connections that may wait to be accepted (the kernel caps it at net.core.somaxconn).
constexpr int kListenBacklog = 1024;

std::unique_ptr<httplib::Server> MakeServer(const Options& options, std::string& error) {
  if (options.cert_file.empty()) return std::make_unique<httplib::Server>();
  auto server =
      std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  if (!server->is_valid()) {
    error = "cannot use the certificate " + options.cert_file + " with the key " + options.key_file;
    return nullptr;
  }
  return server;
}

// The routes of one service, or of all three (and the state) for the listener that serves them
// all (`service` empty).
void RegisterRoutes(httplib::Server& server, Context& ctx, std::string_view service) {
  if (service.empty() || service == "rmm") RegisterRmmRoutes(server, ctx);
  if (service.empty() || service == "salesforce") {
    RegisterSalesforceLogin(server, ctx);
    RegisterSalesforceRest(server, ctx);
    RegisterSalesforceDescribe(server, ctx);
    RegisterOAuthRoutes(server, ctx);
  }
  if (service.empty() || service == "teams") {
    RegisterTeamsRoutes(server, ctx);
    RegisterWorkflowsRoutes(server, ctx);
  }
  if (!service.empty()) return;
  server.Get("/_sandbox/state", [&ctx](const httplib::Request& req, httplib::Response& res) {
    BeginCall(ctx, req, res, "sandbox.state", "");
    res.set_content(ctx.state.ToJson(), "application/json");
  });
}

void Configure(httplib::Server& server, Context& ctx, const Options& options) {
  server.new_task_queue = [&ctx] { return new ConnectionPool(ctx.state); };
  // A client may keep one connection for a whole run: no cap on the requests it carries.
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // Headers and body go out in separate writes; without this the body waits for the client's
  // delayed acknowledgement of the headers (about 40 ms per answer).
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response&) {
    NoteRequestRead();
    request_routed = true;
    // On a service's own port every connection is that service's.
    const std::string_view service = ctx.service.empty() ? ServiceOf(req.path) : ctx.service;
    ctx.state.NoteConnectionService(current_connection, service);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Called once each answer is written, that of a request the library could not read included.
  server.set_logger([&ctx](const httplib::Request&, const httplib::Response&) {
    if (!request_routed) ctx.state.NoteMalformedRequest();
    request_routed = false;
  });
  if (options.AnyLatency()) {
    server.set_post_routing_handler([options](const httplib::Request& req, httplib::Response&) {
      const int latency_ms = options.LatencyMs(ServiceOf(req.path));
      if (latency_ms > 0) WaitOutLatency(latency_ms);
    });
  }
  RegisterRoutes(server, ctx, ctx.service);
}

// One listening port: the one that serves everything, or one service's own.
struct Listener {
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<Context> ctx;
};

// Binds a listener on 127.0.0.1 (`port` 0: a free one) and fills its context's address; false
// with a message on standard error when it cannot.
bool Bind(Listener& l, const Options& options, int port) {
  // httplib listens with a backlog of 5: connections that many clients open at once would
  // overflow it and wait for the kernel's SYN retry (a second or more). The listening socket
  // is taken as it is made, and its backlog raised once it listens.
  int listening_socket = -1;
  l.server->set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });
  int bound = port;
  if (port == 0) {
    bound = l.server->bind_to_any_port("127.0.0.1");
  } else if (!l.server->bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    std::fprintf(stderr, "brindlesync-sandbox: cannot listen on 127.0.0.1:%d\n", port);
    return false;
  }
  if (listening_socket >= 0) listen(listening_socket, kListenBacklog);
  l.ctx->base_url = std::string(options.cert_file.empty() ? "http" : "https") +
                    "://127.0.0.1:" + std::to_string(bound);
  return true;
}

// Runs every listener's accept loop until SIGTERM or SIGINT (blocked in every thread, taken by
// one waiting thread, so that stopping happens outside a signal handler), or until one loop
// ends on its own.
void RunUntilStopped(std::vector<Listener>& listeners, const sigset_t& signals) {
  std::atomic<size_t> running{listeners.size()};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    // A signal that comes before an accept loop runs is honoured once it does.
    while (running > 0) {
      for (auto& l : listeners) l.server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> loops;
  for (auto& l : listeners) {
    loops.emplace_back([&running, server = l.server.get()] {
      server->listen_after_bind();
      --running;
      kill(getpid(), SIGTERM);  // wakes the stopper, which stops the other loops
    });
  }
  for (auto& loop : loops) loop.join();
  stopper.join();
}

}  // namespace

int Serve(const Options& options, const Data& data, const Schema& schema) {
  // Threads made from here on inherit the mask: the signals wait for RunUntilStopped.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  State state(data, options.received_limit, options.seed);
  state.SetApiAllowance(options.api_used, options.api_limit);
  // The first listener serves everything; with --port-per-service each service has its own too.
  std::vector<std::string> services = {""};
  if (options.port_per_service) services.insert(services.end(), {"rmm", "salesforce", "teams"});
  std::vector<Listener> listeners;
  for (const std::string& service : services) {
    std::string error;
    Listener l{
        MakeServer(options, error),
        std::make_unique<Context>(Context{data, state, schema, "", options.batch_size, service})};
    if (!l.server) {
      std::fprintf(stderr, "brindlesync-sandbox: %s\n", error.c_str());
      return 2;
    }
    Configure(*l.server, *l.ctx, options);
    if (!Bind(l, options, service.empty() ? options.port : 0)) return 2;
    listeners.push_back(std::move(l));
  }
  for (const auto& l : listeners) {
    if (l.ctx->service.empty()) continue;
    std::printf("sandbox serving %s on %s\n", l.ctx->service.c_str(), l.ctx->base_url.c_str());
  }
  std::printf("sandbox listening on %s\n", listeners.front().ctx->base_url.c_str());
  std::fflush(stdout);
  RunUntilStopped(listeners, signals);
  return 0;
}

}  // namespace sandbox
