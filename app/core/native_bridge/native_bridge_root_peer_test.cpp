// Peer admission: a root peer is served only when it is the core the helper started.
#include "app/core/native_bridge/native_bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
constexpr uid_t kUiUser = 4501;

// A root process that connects to path once it is told to (a byte on `go`), then reports on
// `seen` whether the bridge closed it ('c') or kept it open for 3 s ('o').
struct RootPeer {
  pid_t pid = -1;
  int go = -1;
  int seen = -1;
};

RootPeer StartRootPeer(const std::string& path) {
  int go[2], seen[2];
  if (::pipe(go) != 0 || ::pipe(seen) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(go[1]);
    ::close(seen[0]);
    if (::setresuid(0, 0, 0) != 0) ::_exit(3);
    char b;
    if (::read(go[0], &b, 1) != 1) ::_exit(4);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(5);
    pollfd p{fd, POLLIN, 0};
    char verdict = ::poll(&p, 1, 3000) == 1 && ::read(fd, &b, 1) == 0 ? 'c' : 'o';
    if (::write(seen[1], &verdict, 1) != 1) ::_exit(6);
    ::_exit(0);
  }
  ::close(go[0]);
  ::close(seen[1]);
  return {pid, go[1], seen[0]};
}

void Go(const RootPeer& p) {
  char b = 1;
  if (::write(p.go, &b, 1) != 1) ::_exit(20);
}

char Verdict(const RootPeer& p) {
  char v = 0;
  if (::read(p.seen, &v, 1) != 1) v = '?';
  ::waitpid(p.pid, nullptr, 0);
  return v;
}

// The UI runs as a plain user (its saved user stays root only so that its forked peers can be
// root). Returns the first step that went wrong, 0 when all held.
int RunUi(const std::string& path) {
  if (::setresuid(kUiUser, kUiUser, 0) != 0) return 2;
  auto& bridge = NativeBridge::instance();
  if (!ui::testing::RunSync(bridge.initApp())) return 3;
  std::vector<std::string> frames;
  auto stream = bridge.restartIpcServer(path);
  auto sub = stream.Listen([&](const std::string& f) { frames.push_back(f); });
  if (!ui::testing::RunLoopUntil([&] { return !frames.empty(); }, 5s)) return 4;
  auto connected = [&] {
    for (const auto& f : frames) {
      if (!f.empty() && f[0] == char(BridgeFrameType::kConnected)) return true;
    }
    return false;
  };

  // A root peer before the helper named its core: it waits, unserved.
  RootPeer early = StartRootPeer(path);
  RootPeer core = StartRootPeer(path);
  RootPeer late = StartRootPeer(path);
  Go(early);
  ui::testing::RunLoopFor(300ms);
  if (connected()) return 10;
  // The helper names another process: the waiting peer is refused.
  bridge.expectHelperCore(core.pid);
  ui::testing::RunLoopFor(100ms);
  if (Verdict(early) != 'c') return 11;
  if (connected()) return 12;
  // The named core is admitted, with its pid in the connected frame.
  Go(core);
  if (!ui::testing::RunLoopUntil(connected, 5s)) return 13;
  std::string want(1, char(BridgeFrameType::kConnected));
  for (int i = 0; i < 4; ++i) want.push_back(char((core.pid >> (8 * i)) & 0xff));
  if (frames.back() != want) return 14;
  // Another root peer is refused at once.
  Go(late);
  if (Verdict(late) != 'c') return 15;
  if (Verdict(core) != 'o') return 16;
  (void)ui::testing::RunSync(bridge.stopIpcServer());
  return 0;
}

TEST(NativeBridgeRootPeer, OnlyTheCoreTheHelperStartedIsAdmitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string path = "/tmp/zelk_bridge_root_" + std::to_string(::getpid()) + ".sock";
  pid_t ui = ::fork();
  if (ui == 0) ::_exit(RunUi(path));
  int st = 0;
  ::waitpid(ui, &st, 0);
  ::unlink(path.c_str());
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the step that failed";
}

}  // namespace
}  // namespace zelk::app
