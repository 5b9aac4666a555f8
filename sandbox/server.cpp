#include "server.hpp"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <thread>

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

class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(State& state, size_t threads) : state_(state), pool_(threads) {}

  void enqueue(std::function<void()> fn) override {
    const std::uint64_t id = ++next_;
    state_.NoteConnectionAccepted();
    pool_.enqueue([this, id, fn = std::move(fn)] {
      current_connection = id;
      fn();
      state_.ForgetConnection(id);
      current_connection = 0;
    });
  }

  void shutdown() override { pool_.shutdown(); }

 private:
  State& state_;
  httplib::ThreadPool pool_;
  std::atomic<std::uint64_t> next_{0};
};

// Enough workers that idle keep-alive connections of a few clients never queue a new one.
constexpr size_t kWorkers = 32;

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

void Configure(httplib::Server& server, Context& ctx, int latency_ms) {
  server.new_task_queue = [&ctx] { return new CountingQueue(ctx.state, kWorkers); };
  // A client may keep one connection for a whole run: no cap on the requests it carries.
  server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  // Headers and body go out in separate writes; without this the body waits for the client's
  // delayed acknowledgement of the headers (about 40 ms per answer).
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler(
      [&ctx, latency_ms](const httplib::Request& req, httplib::Response&) {
        NoteRequestRead();
        ctx.state.NoteConnectionService(current_connection, ServiceOf(req.path));
        return httplib::Server::HandlerResponse::Unhandled;
      });
  if (latency_ms > 0) {
    server.set_post_routing_handler(
        [latency_ms](const httplib::Request&, httplib::Response&) { WaitOutLatency(latency_ms); });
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

int Serve(const Options& options, const Data& data) {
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
  Context ctx{data, state, "", options.batch_size};
  Configure(*server, ctx, options.latency_ms);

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
