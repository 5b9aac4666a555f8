/*
 * Clears the process's dumpable flag through Linux prctl, whose 0 means success.
 */
#include "platform/coredump.hpp"

#include <sys/prctl.h>

namespace platform {

bool DisableCoreDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace platform
