#include "kernel/common/netio/broken_pipe.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

namespace zelk::netio {
namespace {

// Splices a few bytes into a loopback connection whose peer has reset it, as a relay does
// when the far side goes away; exits with the last splice's errno.
[[noreturn]] void SpliceIntoResetPeer() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::_Exit(100);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::_Exit(101);
  int server = ::accept(listener, nullptr, nullptr);
  linger reset{1, 0};
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(server);  // a reset, not an orderly end
  int pipe[2];
  if (::pipe(pipe) != 0) std::_Exit(102);
  int last = 0;
  for (int i = 0; i < 4; ++i) {
    if (::write(pipe[1], "bytes", 5) != 5) std::_Exit(103);
    if (::splice(pipe[0], nullptr, client, nullptr, 5, SPLICE_F_MOVE | SPLICE_F_NONBLOCK) < 0) last = errno;
    ::usleep(5000);
  }
  std::_Exit(last == EPIPE || last == ECONNRESET ? 0 : 104);
}

TEST(BrokenPipe, ASpliceIntoAResetPeerEndsAProcessThatDoesNotIgnoreTheSignal) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        SpliceIntoResetPeer();
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}

TEST(BrokenPipe, WithTheSignalIgnoredTheSpliceFailsWithItsErrorAndTheProcessGoesOn) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_DFL);
        IgnoreBrokenPipeSignal();
        SpliceIntoResetPeer();
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::netio
