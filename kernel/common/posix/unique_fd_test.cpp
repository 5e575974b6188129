/*
 * Follows real descriptors through UniqueFd and asks the kernel after each step whether the number
 * is still open. This shows both that a descriptor is closed when it should be and that it is not
 * closed too early.
 */
#include "kernel/common/posix/unique_fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace zelk::posix {
namespace {

// F_GETFD changes nothing and fails on a closed number. The answer holds only until the number is
// given out again, so check before opening another descriptor.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int NewFd() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(UniqueFd, ClosesWhenItsOwnerGoes) {
  int raw = NewFd();
  {
    UniqueFd fd(raw);
    EXPECT_TRUE(fd.Valid());
    EXPECT_EQ(fd.Get(), raw);
  }
  EXPECT_FALSE(IsOpen(raw));
}

TEST(UniqueFd, ReleaseHandsOverAndResetClosesTheOldOne) {
  int a = NewFd(), b = NewFd();
  UniqueFd fd(a);
  EXPECT_EQ(fd.Release(), a);
  EXPECT_FALSE(fd.Valid());
  EXPECT_TRUE(IsOpen(a));
  // After Release the object holds -1, so this Reset closes nothing and takes `a` back; the next
  // one closes `a`.
  fd.Reset(a);
  fd.Reset(b);
  EXPECT_FALSE(IsOpen(a));
  EXPECT_TRUE(IsOpen(b));
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(IsOpen(b));
  EXPECT_EQ(fd.Close(), 0);  // nothing left to close
}

TEST(UniqueFd, MovingTransfersOwnershipAndClosesWhatWasOverwritten) {
  int a = NewFd(), b = NewFd();
  UniqueFd first(a);
  UniqueFd second(std::move(first));
  EXPECT_FALSE(first.Valid());
  EXPECT_EQ(second.Get(), a);
  UniqueFd third(b);
  third = std::move(second);
  EXPECT_FALSE(IsOpen(b));
  EXPECT_EQ(third.Get(), a);
  EXPECT_TRUE(IsOpen(a));
}

}  // namespace
}  // namespace zelk::posix
