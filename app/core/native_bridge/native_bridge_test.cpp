// The native bridge's own frames on a real Unix socket.
#include "app/core/native_bridge/native_bridge.h"
#include "app/core/native_bridge/test_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopUntil;

using testing::ConnectTo;

// Records what one server's stream delivers. sub is declared last, so got and done exist before
// Listen can call back, and it is destroyed before them. The callbacks hold this, so a Frames
// object must stay where it was built.
struct Frames {
  std::vector<std::string> got;
  bool done = false;
  ui::Subscription sub;
  explicit Frames(const ui::Stream<std::string>& s)
      : sub(s.Listen([this](const std::string& f) { got.push_back(f); }, {}, [this] { done = true; })) {}
  std::vector<int> Types() const {
    std::vector<int> t;
    for (auto& f : got) t.push_back(static_cast<unsigned char>(f[0]));
    return t;
  }
};

// Each test has a bridge of its own instead of NativeBridge::instance(), because initApp succeeds
// only once per bridge. The pid in the path keeps test processes that run side by side off each
// other's socket.
struct Bridge : ::testing::Test {
  NativeBridge bridge;
  std::string path = "/tmp/ZelkCloudSocket_nb" + std::to_string(::getpid()) + ".sock";
  void SetUp() override { ASSERT_TRUE(ui::testing::RunSync(bridge.initApp()).value()); }
  void TearDown() override { ui::testing::RunSync(bridge.stopIpcServer()); }
};

TEST_F(Bridge, ReportsReadyThePeersPidAndItsDisconnection) {
  Frames frames(bridge.restartIpcServer(path));
  ASSERT_TRUE(RunLoopUntil([&] { return frames.got.size() == 1; }, 5s));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int fd = ConnectTo(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return frames.got.size() == 2; }, 5s));
  // Client and server share this process, so the peer's pid is our own. It is expected low byte
  // first: pid 4660 (0x1234) gives the bytes 34 12 00 00 after the type byte.
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const std::string le{static_cast<char>(pid & 0xff), static_cast<char>((pid >> 8) & 0xff),
                       static_cast<char>((pid >> 16) & 0xff), static_cast<char>((pid >> 24) & 0xff)};
  EXPECT_EQ(frames.got[1], std::string(1, '\1') + le);  // the peer is this process
  ::close(fd);
  ASSERT_TRUE(RunLoopUntil([&] { return frames.got.size() == 3; }, 5s));
  EXPECT_EQ(frames.Types(), (std::vector<int>{0, 1, 2}));

  ASSERT_TRUE(ui::testing::RunSync(bridge.stopIpcServer()).value());
  ASSERT_TRUE(RunLoopUntil([&] { return frames.done; }, 5s));
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
}

TEST_F(Bridge, ALeftOverSocketFileIsReplacedAndARestartEndsTheOldServer) {
  // Closing a bound Unix socket does not unlink its file, which is how this leaves a stale one at
  // the path.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);  // the file stays behind

  Frames first(bridge.restartIpcServer(path));
  ASSERT_TRUE(RunLoopUntil([&] { return first.got.size() == 1; }, 5s));
  EXPECT_EQ(first.Types(), std::vector<int>{0});
  Frames second(bridge.restartIpcServer(path));
  // The restart has to end the first stream as well as start the second, so both are awaited
  // before a client connects.
  ASSERT_TRUE(RunLoopUntil([&] { return first.done && second.got.size() == 1; }, 5s));
  int fd = ConnectTo(path);  // the new server listens on the same path
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(RunLoopUntil([&] { return second.got.size() == 2; }, 5s));
  EXPECT_EQ(second.Types(), (std::vector<int>{0, 1}));
  ::close(fd);
}

// Root can remove any file of the sticky /tmp: a socket file of another user at the path is
// still not ours to replace, so the server fails to bind instead of taking it over.
TEST_F(Bridge, AnotherUsersSocketFileIsNeverRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  int theirs = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(theirs, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(theirs);
  // The file was bound by root, so only the change of owner makes it another user's.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);

  bool failed = false;
  bool done = false;
  auto sub = bridge.restartIpcServer(path).Listen([](const std::string&) {}, [&](const ui::Error&) { failed = true; },
                                                  [&] { done = true; });
  // The end of the stream is awaited, not the error: the error is delivered before it, so failed
  // is final once done is set.
  ASSERT_TRUE(RunLoopUntil([&] { return done; }, 5s));
  EXPECT_TRUE(failed);
  struct stat after {};
  ASSERT_EQ(::lstat(path.c_str(), &after), 0);
  // The same inode shows that the file was not removed and bound again. An inode number can be
  // reused, so the owner is compared too.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 65534u);
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace zelk::app
