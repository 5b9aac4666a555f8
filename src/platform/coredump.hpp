#pragma once

namespace platform {

// Marks the process as not dumpable (PR_SET_DUMPABLE 0): a crash writes no core file, and other
// processes of the same user can neither attach to it nor read its memory through /proc. The
// memory holds the settings (passwords, secrets, the JWT key) and the sessions, none of which
// may end up in a file left behind. Gives whether the system accepted it.
bool DisableCoreDumps();

}  // namespace platform
