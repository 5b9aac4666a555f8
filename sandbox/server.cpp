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
    const std::uint64_t id = ++next_;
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

  State& state_;
  std::atomic<std::uint64_t> next_{0};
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

void Configure(httplib::Server& server, Context& ctx, const Options& options) {
  server.new_task_queue = [&ctx] { return new ConnectionPool(ctx.state); };
  // A client may keep one connection for a whole run: no cap on the requests it carries.
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // Headers and body go out in separate writes; without this the body waits for the client's
  // delayed acknowledgement of the headers (about 40 ms per answer).
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response&) {
    NoteRequestRead();
    ctx.state.NoteConnectionService(current_connection, ServiceOf(req.path));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  if (options.AnyLatency()) {
    server.set_post_routing_handler([options](const httplib::Request& req, httplib::Response&) {
      const int latency_ms = options.LatencyMs(ServiceOf(req.path));
      if (latency_ms > 0) WaitOutLatency(latency_ms);
    });
  }
  RegisterRmmRoutes(server, ctx);
  RegisterSalesforceLogin(server, ctx);
  RegisterSalesforceRest(server, ctx);
  RegisterTeamsRoutes(server, ctx);
  RegisterOAuthRoutes(server, ctx);
  RegisterWorkflowsRoutes(server, ctx);
  server.Get("/_sandbox/state", [&ctx](const httplib::Request& req, httplib::Response& res) {
    BeginCall(ctx, req, res, "sandbox.state", "");
    res.set_content(ctx.state.ToJson(), "application/json");
  });
}

}  // namespace

int Serve(const Options& options, const Data& data, const Schema& schema) {
  // Signals are taken by one waiting thread, so that stopping the server happens outside a
  // signal handler. Threads made from here on inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string error;
  auto server = MakeServer(options, error);
  if (!server) {
    std::fprintf(stderr, "brindlesync-sandbox: %s\n", error.c_str());
    return 2;
  }
  State state(data);
  Context ctx{data, state, schema, "", options.batch_size};
  Configure(*server, ctx, options);
  // httplib listens with a backlog of 5: connections that many clients open at once would
  // overflow it and wait for the kernel's SYN retry (a second or more). The listening socket
  // is taken as it is made, and its backlog raised once it listens.
  int listening_socket = -1;
  server->set_socket_options([&listening_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listening_socket = sock;
  });

  int port = options.port;
  if (port == 0) {
    port = server->bind_to_any_port("127.0.0.1");
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "brindlesync-sandbox: cannot listen on 127.0.0.1:%d\n", options.port);
    return 2;
  }
  if (listening_socket >= 0) listen(listening_socket, kListenBacklog);
  ctx.base_url = std::string(options.cert_file.empty() ? "http" : "https") +
                 "://127.0.0.1:" + std::to_string(port);

  std::atomic<bool> listening_done{false};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    // A signal that comes before the accept loop runs is honoured once it does.
    while (!listening_done) {
      server->stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::printf("sandbox listening on %s\n", ctx.base_url.c_str());
  std::fflush(stdout);
  server->listen_after_bind();
  listening_done = true;
  kill(getpid(), SIGTERM);  // wakes the stopper when the loop ended on its own
  stopper.join();
  return 0;
}

}  // namespace sandbox
