#include "platform/coredump.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdlib>

namespace {

// The change is made in a child process (a death test forks), so that this test program stays
// dumpable for debugging; the child reports what the kernel says through its exit status.
TEST(CoreDumps, DisableCoreDumpsMakesTheProcessNotDumpable) {
  ASSERT_NE(::prctl(PR_GET_DUMPABLE), 0) << "the test must start from a dumpable process";
  EXPECT_EXIT(
      {
        const bool accepted = platform::DisableCoreDumps();
        std::_Exit(accepted && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_NE(::prctl(PR_GET_DUMPABLE), 0);
}

}  // namespace
