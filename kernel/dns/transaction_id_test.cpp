#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <set>

#include "kernel/dns/resolver.h"

namespace zelk::dns {
namespace {

constexpr int kDraws = 8;

std::array<uint16_t, kDraws> Draw() {
  std::array<uint16_t, kDraws> ids{};
  for (auto& id : ids) id = NewTransactionID();
  return ids;
}

// A generator whose state a forked child copies (a seeded engine) gives the child the very
// ids its parent draws next: whoever sees one process's queries knows the other's.
TEST(TransactionIDTest, AForkedChildDoesNotRepeatItsParentsIDs) {
  (void)NewTransactionID();  // the parent's thread holds a block already
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto ids = Draw();
    const bool ok = ::write(fds[1], ids.data(), sizeof ids) == static_cast<ssize_t>(sizeof ids);
    ::_exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  const auto parent = Draw();
  std::array<uint16_t, kDraws> child{};
  size_t got = 0;
  while (got < sizeof child) {
    const ssize_t n = ::read(fds[0], reinterpret_cast<char*>(child.data()) + got, sizeof child - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(parent, child);
}

TEST(TransactionIDTest, IDsOfARunSpreadOverAllSixteenBits) {
  constexpr int kIDs = 1024;
  std::set<uint16_t> seen;
  uint16_t all_or = 0, all_and = 0xFFFF;
  for (int i = 0; i < kIDs; ++i) {
    const uint16_t id = NewTransactionID();
    seen.insert(id);
    all_or |= id;
    all_and &= id;
  }
  // 1,024 uniform draws of 16 bits repeat about 8 times; 24 repeats is far outside chance.
  EXPECT_GE(seen.size(), static_cast<size_t>(kIDs - 24));
  EXPECT_EQ(all_or, 0xFFFF);
  EXPECT_EQ(all_and, 0);
}

}  // namespace
}  // namespace zelk::dns
