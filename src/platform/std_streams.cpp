#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// /dev/null on `fd`, which is closed. Descriptors below it are open by now, so the lowest free
// number is `fd` itself; dup2 makes sure of it all the same.
bool openNullOn(int fd, int flags) {
  const int opened = ::open("/dev/null", flags | O_NOCTTY);
  if (opened < 0) return false;
  if (opened == fd) return true;
  const bool moved = ::dup2(opened, fd) == fd;
  ::close(opened);
  return moved;
}

}  // namespace

ClosedStreams OpenClosedStdStreams() {
  ClosedStreams closed;
  bool* const flags[] = {&closed.in, &closed.out, &closed.err};
  for (int fd = 0; fd <= 2; ++fd) {
    if (isOpen(fd)) continue;
    *flags[fd] = true;
    if (!openNullOn(fd, fd == 0 ? O_RDONLY : O_WRONLY)) closed.unmended = true;
  }
  return closed;
}

}  // namespace platform
