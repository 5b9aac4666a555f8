#include "platform/output.hpp"

#include <unistd.h>
#include <cerrno>

namespace platform {

void FdOutput::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report a failing terminal; drop the rest.
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace platform
