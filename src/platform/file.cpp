/*
 * Reads small regular files whole into memory, and replaces files by writing a temporary and
 * renaming it. Both ways of reading open the path without blocking and pass the descriptor to one
 * shared check of type and size, so the file that was checked is also the file that is used.
 * Refused reads name the failed step and the system's error number, while failed replacements
 * carry a text built from errno.
 */
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdlib.h>
#include <cctype>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace platform {

namespace {

// An open descriptor, closed on every path.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    // A failed open leaves a negative number here, which is not a descriptor to close.
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

tl::unexpected<Error> fail(const char* op, std::string reason) {
  return tl::make_unexpected(Error::System(op, std::move(reason), 0));
}

// The system's error `err` in the step `op`.
tl::unexpected<Error> failWith(const char* op, int err) {
  return tl::make_unexpected(Error::System(op, SystemReason(err), err));
}

// A limit of 4194304 bytes gives "4 MiB"; 1572864 is no whole number of MiB and gives "1536 KiB".
std::string tooLarge(std::size_t maxBytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (maxBytes % kMiB != 0) {
    return "file too large (more than " + std::to_string(maxBytes >> 10) + " KiB)";
  }
  return "file too large (more than " + std::to_string(maxBytes >> 20) + " MiB)";
}

// Whether the opened file may be read: a regular file within the limit.
tl::expected<mode_t, Error> checkOpened(int fd, std::size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failWith("open", errno);
  // Opening a directory read-only succeeds, so the error that reading it would give is reported
  // here, before the general test for regular files.
  if (S_ISDIR(st.st_mode)) return failWith("read", EISDIR);
  if (!S_ISREG(st.st_mode)) return fail("open", "not a regular file");
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return fail("open", tooLarge(maxBytes));
  // Drops the file type and keeps the permission bits, with set-user-ID, set-group-ID and sticky.
  return st.st_mode & 07777;
}

// O_NONBLOCK: opening a FIFO without a writer must not wait; the descriptor is checked before
// anything is read from it.
int openNonBlocking(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

}  // namespace

std::string SystemReason(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

tl::expected<SmallFile, Error> ReadSmallFileAndMode(const std::string& path, std::size_t maxBytes) {
  Fd fd(openNonBlocking(path));
  if (fd.get() < 0) return failWith("open", errno);
  auto mode = checkOpened(fd.get(), maxBytes);
  if (!mode) return tl::make_unexpected(mode.error());
  SmallFile file{{}, *mode};
  char buffer[16384];
  while (true) {
    // A read interrupted by a signal matches no branch below and is simply tried again.
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      // Appending before the check lets the text pass the limit by at most one buffer, 16384
      // bytes.
      file.text.append(buffer, static_cast<std::size_t>(n));
      // The file may have grown since fstat.
      if (file.text.size() > maxBytes) return fail("open", tooLarge(maxBytes));
    } else if (n == 0) {
      return file;
    } else if (errno != EINTR) {
      return failWith("read", errno);
    }
  }
}

tl::expected<std::string, Error> ReadSmallFile(const std::string& path, std::size_t maxBytes) {
  auto file = ReadSmallFileAndMode(path, maxBytes);
  if (!file) return tl::make_unexpected(file.error());
  return std::move(file->text);
}

tl::expected<mode_t, Error> SmallFileMode(const std::string& path, std::size_t maxBytes) {
  Fd fd(openNonBlocking(path));
  if (fd.get() < 0) return failWith("open", errno);
  return checkOpened(fd.get(), maxBytes);
}

namespace {

// Uses errno as it stands, so call it before any clean-up that may change it.
std::string ErrnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

bool WriteWhole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes also ends the loop, which could otherwise spin without progress.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

tl::expected<void, Error> WriteAtomically(const std::string& path, std::string_view text,
                                          std::optional<unsigned> mode) {
  // mkstemp fills in the X's in place, so this string then holds the real name for the rename and
  // the unlink.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return tl::unexpected(Error(ErrnoText("cannot create " + temporary)));
  if (mode) ::fchmod(fd, static_cast<mode_t>(*mode));
  if (!WriteWhole(fd, text)) {
    const std::string error = ErrnoText("cannot write " + temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return tl::unexpected(Error(error));
  }
  // Some file systems report a failed write only at close, so a failure there skips the rename and
  // leaves the old file at `path`.
  if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string error = ErrnoText("cannot replace " + path);
    ::unlink(temporary.c_str());
    return tl::unexpected(Error(error));
  }
  return {};
}

}  // namespace platform
