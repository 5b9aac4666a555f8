/*
 * Runs a child program for a test and collects its output, exit status and peak memory under one
 * time limit. RunProcess creates the pipes, has Spawn start the child on them, then feeds the
 * input and drains both outputs in a single poll loop, so that neither side blocks the other. A
 * descriptor of -1 means closed, and the loop ends once its three are. The child is reaped only
 * after the optional watcher thread has been joined.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A child that stops reading its input must not kill the test with SIGPIPE; the failed write
// is enough. The child gets the default disposition back (see Spawn).
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// The destructor closes whatever is still open, which covers the early returns of RunProcess.
struct Pipe {
  int read = -1;
  int write = -1;
  bool Open() {
    int fds[2];
    // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
    // back end of stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~Pipe() {
    Close(read);
    Close(write);
  }
};

// The pointers refer into `texts`, which must outlive the result unchanged. The final null ends
// the list, as exec requires.
std::vector<char*> CStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string Describe(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Starts the child with its standard streams on the pipes. Returns 0 or an errno value.
int Spawn(const std::vector<std::string>& argv, const ProcessOptions& options, Pipe& in, Pipe& out,
          Pipe& err, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  // Without input text the child reads end of file at once instead of sharing the test's own
  // standard input.
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // dup2 clears close-on-exec on the copy, so only descriptors 1 and 2 survive into the child.
  posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // An ignored signal and a blocked mask are both inherited across exec, so SIGPIPE is reset and
  // the mask emptied. Neither setting takes effect without its flag below.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(options.env);
  // There is no PATH search, so argv[0] must be a path, and the child sees only the variables in
  // options.env. The error number is returned, not left in errno.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), envp.data());

  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Reads what is there; closes the descriptor at end of stream.
void Drain(int& fd, std::string& into) {
  char buffer[8192];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    Pipe::Close(fd);
  }
}

// Follows the shell convention: a child killed by SIGKILL, signal 9, gives 137.
int StatusOf(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

int MillisLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  IgnoreSigpipe();

  Pipe in, out, err;
  if ((options.stdin_text && !in.Open()) || !out.Open() || !err.Open()) {
    result.error = Describe("pipe", errno);
    return result;
  }
  pid_t pid = -1;
  if (const int rc = Spawn(argv, options, in, out, err, pid); rc != 0) {
    result.error = Describe("posix_spawn", rc);
    return result;
  }
  // The parent must drop the child's ends. Holding out.write or err.write would prevent end of
  // stream, and holding in.read would hide that the child stopped reading.
  Pipe::Close(in.read);
  Pipe::Close(out.write);
  Pipe::Close(err.write);

  std::string_view pending = options.stdin_text ? std::string_view(*options.stdin_text) : "";
  // Writes must not block: a child stuck on a full output pipe would wait for this loop while the
  // loop waited for it to read.
  if (options.stdin_text) {
    ::fcntl(in.write, F_SETFL, O_NONBLOCK);
    if (pending.empty()) Pipe::Close(in.write);
  }

  std::atomic<bool> ended{false};
  std::thread watcher;
  if (options.while_running) {
    watcher = std::thread([&options, pid, &ended] { options.while_running(pid, ended); });
  }
  const Clock::time_point deadline = Clock::now() + options.time_limit;
  while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
    const int left = MillisLeft(deadline);
    if (left == 0) {
      result.timed_out = true;
      break;
    }
    // poll ignores negative descriptors and reports 0 for them, so closed streams can stay in the
    // array.
    pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
    if (::poll(fds, 3, left) < 0) {
      if (errno == EINTR) continue;
      result.error = Describe("poll", errno);
      break;
    }
    // Any event counts, not just POLLIN, because a hang-up may be reported alone and the read must
    // then find end of stream.
    if (fds[0].revents != 0) Drain(out.read, result.stdout_text);
    if (fds[1].revents != 0) Drain(err.read, result.stderr_text);
    if (fds[2].revents != 0) {
      const ssize_t n = ::write(in.write, pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // If the pipe takes 65536 of 100000 bytes, 34464 stay pending. Closing after the last byte
      // gives the child its end of file; a child that closed its input makes the write fail, which
      // also ends the feeding.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) Pipe::Close(in.write);
    }
  }

  // The watcher must return once it sees this flag. Joining it before the child is reaped keeps
  // the pid from being reused while the callback may still signal or inspect it.
  ended = true;
  if (watcher.joinable()) watcher.join();
  // The streams are closed; the child normally ends right after. Wait for it within the limit.
  int wait_status = 0;
  struct rusage usage {};
  // A child can close its streams and keep running, so this checks without blocking, pausing 5 ms
  // between tries. After the limit it kills the child and reaps it with a blocking wait.
  while (true) {
    const pid_t done = ::wait4(pid, &wait_status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      result.error = Describe("waitpid", errno);
      return result;
    }
    if (result.timed_out || MillisLeft(deadline) == 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      ::wait4(pid, &wait_status, 0, &usage);
      break;
    }
    ::poll(nullptr, 0, 5);
  }
  result.exit_status = StatusOf(wait_status);
  result.max_rss_kb = usage.ru_maxrss;
  return result;
}

// Children inherit no environment from RunProcess, so sanitizer settings have to be passed on
// through options.env. Unset variables are left out.
std::vector<std::string> SanitizerEnv() {
  std::vector<std::string> out;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) out.push_back(std::string(name) + "=" + value);
  }
  return out;
}

}  // namespace testsupport
