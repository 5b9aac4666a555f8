#pragma once

// Reading the small files the job is handed by name (the .env file, the JWT private key, the
// files that hold its secrets). A
// path may name anything: a FIFO that would block the start-up for ever, /dev/zero that would
// fill the memory, a directory. Only regular files of a bounded size are read.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/error.hpp"

namespace platform {

// Neither file has a reason to come near this.
inline constexpr std::size_t kMaxSmallFileBytes = std::size_t{4} << 20;

// A file refused is an Error::System: its step() is the step that failed ("open" or "read"), its
// text the reason, in lower case ("no such file or directory", "is a directory", "not a regular
// file"), its systemError() the system's error number when the system gave one (ENOENT for a
// missing file), else 0.

// A small file's content and its permission bits, both read through one descriptor.
struct SmallFile {
  std::string text;
  mode_t mode = 0;
};

// The system's text for an errno value, in lower case.
std::string SystemReason(int err);

// The whole content of a regular file of at most `maxBytes` bytes. The file is opened without
// blocking and checked on its descriptor, so a FIFO is refused at once; a directory is a "read"
// error "is a directory", any other kind of file an "open" error "not a regular file", a bigger
// file (also one that grows while it is read) an "open" error "file too large (more than
// 4 MiB)" with the limit in MiB (in KiB for a limit that is no whole number of MiB).
tl::expected<std::string, Error> ReadSmallFile(const std::string& path,
                                               std::size_t maxBytes = kMaxSmallFileBytes);

// The same, with the permission bits of the file that was read.
tl::expected<SmallFile, Error> ReadSmallFileAndMode(const std::string& path,
                                                    std::size_t maxBytes = kMaxSmallFileBytes);

// The permission bits of a file, found the same way (opened without blocking, then fstat), with
// the same refusals as ReadSmallFile.
tl::expected<mode_t, Error> SmallFileMode(const std::string& path,
                                          std::size_t maxBytes = kMaxSmallFileBytes);

// Writes the whole of `text` to `fd`, through short writes and interruptions. False on a failed
// write, with errno telling why.
bool WriteWhole(int fd, std::string_view text);

// Writes `text` to `path` atomically: a temporary file in the same directory, then a rename, so
// that a reader never sees half a file. The file gets `mode` when given, else the temporary
// file's 0600 less the umask. The error says what failed.
tl::expected<void, Error> WriteAtomically(const std::string& path, std::string_view text,
                                          std::optional<unsigned> mode);

}  // namespace platform
