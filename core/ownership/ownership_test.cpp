#include "core/ownership/ownership.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kUser = 4321;
constexpr gid_t kGroup = 4322;

uid_t OwnerOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_uid;
}

// Runs `fn` in a child whose real user is kUser and effective user root, as the helper
// service starts the core.
void RunElevated(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kGroup, 0, 0) != 0 || ::setresuid(kUser, 0, 0) != 0) ::_exit(3);
    InitRealIds();
    fn();
    ::_exit(0);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  ASSERT_EQ(WEXITSTATUS(st), 0);
}

class Ownership : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    home_ = fs::temp_directory_path() / ("zelk_own_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / "rules");
    ASSERT_EQ(::chown(home_.c_str(), kUser, kGroup), 0);
    std::ofstream(home_ / "cache.db") << "x";
    std::ofstream(home_ / "rules" / "a.mrs") << "y";
    std::ofstream(home_ / "linked") << "z";
    fs::create_hard_link(home_ / "linked", home_ / "linked2");
    fs::create_symlink("/etc/hostname", home_ / "link");
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }
  fs::path home_;
};

TEST_F(Ownership, GivesRootCreatedEntriesBackButNotLinks) {
  RunElevated([&] { reclaimOwnership(home_.string()); });
  EXPECT_EQ(OwnerOf(home_ / "cache.db"), kUser);
  EXPECT_EQ(OwnerOf(home_ / "rules"), kUser);
  EXPECT_EQ(OwnerOf(home_ / "rules" / "a.mrs"), kUser);
  EXPECT_EQ(OwnerOf(home_ / "linked"), 0u);  // two hard links: left alone
  EXPECT_EQ(OwnerOf(home_ / "link"), 0u);    // symbolic link: left alone
  EXPECT_EQ(OwnerOf("/etc/hostname"), 0u);
}

TEST_F(Ownership, NothingChangesWhenNotElevatedOrRootIsForeign) {
  reclaimOwnership(home_.string());  // real user root: not elevated
  EXPECT_EQ(OwnerOf(home_ / "cache.db"), 0u);
  ASSERT_EQ(::chown(home_.c_str(), kUser + 1, kGroup), 0);  // home of another user
  RunElevated([&] { reclaimOwnership(home_.string()); });
  EXPECT_EQ(OwnerOf(home_ / "cache.db"), 0u);
  fs::path alias = home_.string() + "_alias";
  fs::create_directory_symlink(home_, alias);
  ASSERT_EQ(::chown(home_.c_str(), kUser, kGroup), 0);
  RunElevated([&] { reclaimOwnership(alias.string()); });  // a symbolic link is never walked
  EXPECT_EQ(OwnerOf(home_ / "cache.db"), 0u);
  fs::remove(alias);
}

TEST_F(Ownership, ReplacedEntryIsSkipped) {
  RunElevated([&] {
    auto targets = collectReclaimTargets(home_.string(), kUser);
    fs::path db = home_ / "cache.db";
    auto it = std::find_if(targets.begin(), targets.end(), [&](auto& t) { return t.path == db.string(); });
    if (it == targets.end()) ::_exit(4);
    int dir = ::open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) ::_exit(7);
    std::ofstream(db.string() + ".new") << "new";
    fs::rename(db.string() + ".new", db);  // replaced: a new inode under the same name
    auto r = reclaimEntry(dir, "cache.db", it->dev, it->ino, kUser, kGroup);
    if (!r || *r) ::_exit(5);
    fs::remove(db);
    auto gone = reclaimEntry(dir, "cache.db", it->dev, it->ino, kUser, kGroup);
    if (gone || gone.error().Kind() != ErrorKind::kNotFound) ::_exit(6);
    ::close(dir);
  });
}

// The owner's process swaps a directory of the tree with a symbolic link to a root-owned
// directory outside it, as fast as it can, while reclaim passes run: nothing outside the tree
// may change owner, and the tree itself is still reclaimed.
TEST_F(Ownership, DirectorySwappedForLinkNeverLeadsOutOfTheTree) {
  fs::path outside = home_.string() + "_outside";
  fs::remove_all(outside);
  fs::create_directories(outside / "deep");
  fs::create_directories(home_ / "sub" / "deep");
  const char* names[] = {"a", "b", "c", "d", "deep/e"};
  for (auto* n : names) {
    std::ofstream(outside / n) << "root";
    std::ofstream(home_ / "sub" / n) << "mine";
  }
  fs::create_directory_symlink(outside, home_ / "alt");

  pid_t swapper = ::fork();
  if (swapper == 0) {
    if (::setresgid(kGroup, kGroup, kGroup) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(3);
    std::string a = (home_ / "sub").string(), b = (home_ / "alt").string();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
    ::_exit(0);
  }
  RunElevated([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int pass = 0; pass < 3000 && std::chrono::steady_clock::now() < until; ++pass) {
      reclaimOwnership(home_.string());
      for (auto* n : names) {
        if (OwnerOf(outside / n) != 0) ::_exit(10);
      }
    }
  });
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  for (auto* n : names) EXPECT_EQ(OwnerOf(outside / n), 0u) << n;
  EXPECT_EQ(OwnerOf(outside / "deep"), 0u);
  fs::path real = fs::is_symlink(home_ / "sub") ? home_ / "alt" : home_ / "sub";
  for (auto* n : names) EXPECT_EQ(OwnerOf(real / n), kUser) << n;
  fs::remove_all(outside);
}

}  // namespace
}  // namespace zelk::core
