#include "platform/std_streams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Whether `fd` is /dev/null, open with the access mode `mode`.
bool IsDevNull(int fd, int mode) {
  struct stat null {
  }, opened{};
  if (::stat("/dev/null", &null) != 0 || ::fstat(fd, &opened) != 0) return false;
  const int flags = ::fcntl(fd, F_GETFL);
  return S_ISCHR(opened.st_mode) && opened.st_rdev == null.st_rdev && flags != -1 &&
         (flags & O_ACCMODE) == mode;
}

// Each case runs in a child (a death test forks), which closes the case's descriptors, mends
// them, and reports through its exit status: 0 when the function said which were closed, each of
// those is now /dev/null (read-only for 0, write-only for 1 and 2), the others are as they were,
// and the next descriptor opened takes a number above 2.
TEST(StdStreams, EachClosedOneIsOpenedOnDevNullAndKeepsItsNumber) {
  struct Case {
    const char* name;
    bool closed[3];
  };
  const Case cases[] = {
      {"none", {false, false, false}},           {"input", {true, false, false}},
      {"output", {false, true, false}},          {"error", {false, false, true}},
      {"output and error", {false, true, true}}, {"all three", {true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          const int kept = ::open("/dev/zero", O_RDONLY);  // what an open stream holds here
          for (int fd = 0; fd <= 2; ++fd) {
            if (c.closed[fd]) {
              ::close(fd);
            } else {
              ::dup2(kept, fd);
            }
          }
          ::close(kept);
          const platform::ClosedStreams got = platform::OpenClosedStdStreams();
          bool ok = got.in == c.closed[0] && got.out == c.closed[1] && got.err == c.closed[2] &&
                    !got.unmended;
          for (int fd = 0; fd <= 2; ++fd) {
            ok = ok && IsDevNull(fd, fd == 0 ? O_RDONLY : O_WRONLY) == c.closed[fd];
          }
          ok = ok && ::open("/dev/null", O_RDONLY) > 2;
          std::_Exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
