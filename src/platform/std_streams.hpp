#pragma once

// The standard streams a process may be started without. A scheduler or a wrapper that closes
// standard input, output or error (`<&-`, `>&-`) leaves descriptors 0, 1 or 2 free, and the next
// descriptor the process opens takes the lowest free number: libcurl's socket pair or a
// connection to a service would then receive the log lines, the plan or the progress bar.

namespace platform {

// Which of the three standard streams were closed when the process started.
struct ClosedStreams {
  bool in = false;
  bool out = false;
  bool err = false;
  // /dev/null could not be opened on one of them: its number is still free.
  bool unmended = false;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open (read-only for 0,
// write-only for 1 and 2), so that nothing opened later takes their numbers. Called first
// thing, before anything opens a descriptor. Gives which were closed.
ClosedStreams OpenClosedStdStreams();

}  // namespace platform
