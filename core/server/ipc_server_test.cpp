#include "core/server/ipc_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"

namespace zelk::core {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kOwner = 4401;
constexpr uid_t kOther = 4402;

void BecomeUser(uid_t uid) {
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(3);
}

// A UI of `uid`: listens at `path` (socket mode `mode`) in a child of that user and answers
// every connection with the one byte `tag`, until it is killed.
pid_t StartListener(uid_t uid, const fs::path& path, mode_t mode, char tag) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    BecomeUser(uid);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(4);
    ::chmod(path.c_str(), mode);
    if (::listen(fd, 64) != 0) ::_exit(5);
    char ok = 1;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(6);
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      if (::write(c, &tag, 1) != 1) {
      }
      ::close(c);
    }
  }
  ::close(ready[1]);
  char ok = 0;
  bool started = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);
  return started ? pid : -1;
}

// Swaps the names a and b (a socket and a link) back and forth, as the owner, until killed.
pid_t StartSwapper(uid_t uid, const fs::path& a, const fs::path& b) {
  pid_t pid = ::fork();
  if (pid == 0) {
    BecomeUser(uid);
    for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Reached {
  int owner = 0;
  int other = 0;
};

// Dials `address` `tries` times from a child that runs as the helper starts the core: real
// user the owner, effective user root. Counts whose UI each connection reached.
Reached DialAsManagedCore(const std::string& address, int tries) {
  int out[2];
  if (::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    if (::setresgid(kOwner, 0, 0) != 0 || ::setresuid(kOwner, 0, 0) != 0) ::_exit(3);
    Reached r;
    for (int i = 0; i < tries; ++i) {
      char tag = testing::RunTask([&]() -> netio::Task<char> {
        auto conn = co_await DialIpc(address);
        if (!conn) co_return 0;
        std::byte b{};
        auto n = co_await (*conn)->Read(std::span<std::byte>(&b, 1));
        (void)(*conn)->Close();
        co_return n&&* n == 1 ? static_cast<char>(b) : 0;
      });
      if (tag == 'O') ++r.owner;
      if (tag == 'X') ++r.other;
    }
    if (::write(out[1], &r, sizeof r) != sizeof r) ::_exit(7);
    ::_exit(0);
  }
  ::close(out[1]);
  Reached r;
  if (::read(out[0], &r, sizeof r) != sizeof r) r = {-1, -1};
  ::close(out[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

class ManagedCoreDial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    base_ = fs::temp_directory_path() / ("zelk_dial_" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "owner");
    fs::create_directories(base_ / "other");
    ASSERT_EQ(::chown((base_ / "owner").c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chown((base_ / "other").c_str(), kOther, kOther), 0);
  }
  void TearDown() override {
    for (pid_t p : pids_) Stop(p);
    if (!base_.empty()) fs::remove_all(base_);
  }
  fs::path base_;
  std::vector<pid_t> pids_;
};

// The owner swaps the name the core was given between its own socket and a link to another
// user's socket while the root-run core dials it. Whether the other socket is out of the
// owner's reach (a private directory) or open to all, the core never connects to it.
TEST_F(ManagedCoreDial, SwappedLinkNeverReachesAnotherUsersSocket) {
  struct Case {
    const char* name;
    mode_t other_dir_mode;
    mode_t other_socket_mode;
  };
  const Case cases[] = {
      {"private socket: the owner's rights cannot reach it", 0700, 0600},
      {"open socket: reachable, but the listener is not the owner", 0755, 0777},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = base_ / ("case" + std::to_string(n++));
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), kOwner, kOwner), 0);
    ASSERT_EQ(::chmod((base_ / "other").c_str(), c.other_dir_mode), 0);
    fs::path other_socket = base_ / "other" / (std::string("ui") + std::to_string(n) + ".sock");
    fs::path address = dir / "ui.sock";
    fs::path link = dir / "ui.link";
    pids_.push_back(StartListener(kOther, other_socket, c.other_socket_mode, 'X'));
    pids_.push_back(StartListener(kOwner, address, 0600, 'O'));
    ASSERT_GT(pids_[pids_.size() - 2], 0);
    ASSERT_GT(pids_.back(), 0);
    fs::create_symlink(other_socket, link);
    ASSERT_EQ(::lchown(link.c_str(), kOwner, kOwner), 0);

    // Without the swap, the link itself is refused and the owner's socket is reached.
    EXPECT_EQ(DialAsManagedCore(link.string(), 1).other, 0);
    EXPECT_EQ(DialAsManagedCore(address.string(), 1).owner, 1);

    pid_t swapper = StartSwapper(kOwner, address, link);
    Reached r = DialAsManagedCore(address.string(), 400);
    Stop(swapper);
    EXPECT_EQ(r.other, 0);
    EXPECT_GT(r.owner, 0);
  }
}

// A socket in a directory only the owner may enter: the root-run core reaches it with the
// owner's file-system identity and is root again for files afterwards.
TEST_F(ManagedCoreDial, ReachesTheOwnersPrivateSocketAndRestoresItsIdentity) {
  ASSERT_EQ(::chmod((base_ / "owner").c_str(), 0700), 0);
  fs::path path = base_ / "owner" / "ui.sock";
  pids_.push_back(StartListener(kOwner, path, 0600, 'O'));
  ASSERT_GT(pids_.back(), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(kOwner, 0, 0) != 0 || ::setresuid(kOwner, 0, 0) != 0) ::_exit(3);
    auto fd = ConnectUnixAsRealUser(path.string());
    if (!fd) ::_exit(4);
    ::close(*fd);
    // Asking with an invalid id reads the current one.
    if (::setfsuid(static_cast<uid_t>(-1)) != 0 || ::setfsgid(static_cast<gid_t>(-1)) != 0) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no ids, 4: not reached, 5: identity not restored";
}

TEST(IpcDial, RefusesAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  fs::path dir = fs::temp_directory_path() / ("zelk_peer_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
  fs::path path = dir / "ui.sock";
  pid_t listener = StartListener(kOther, path, 0777, 'X');
  ASSERT_GT(listener, 0);
  // The test runs as root with real user root: a listener of user kOther is not its own.
  auto fd = ConnectUnixAsRealUser(path.string());
  Stop(listener);
  fs::remove_all(dir);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Message(), "listener belongs to user " + std::to_string(kOther) + ", not to the real user 0");
}

}  // namespace
}  // namespace zelk::core
