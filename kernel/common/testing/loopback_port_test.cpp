#include "kernel/common/testing/loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "kernel/common/testing/child_test.h"

namespace zelk::testing {
namespace {

TEST(BindLoopback, HoldsThePortItReportsForStreamsAndDatagrams) {
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    int port = 0;
    const int fd = BindLoopback(type, &port);
    ASSERT_GE(fd, 0) << type;
    EXPECT_GT(port, 0);
    // The port is bound: a second socket cannot have it.
    const int other = ::socket(AF_INET, type, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << type;
    ::close(other);
    if (type == SOCK_STREAM) {
      ASSERT_EQ(::listen(fd, 1), 0);
      EXPECT_TRUE(LoopbackAccepts(port));
    }
    ::close(fd);
  }
}

// A port handed out stays reserved while this process lives: another process (flock(1) here)
// cannot take the reservation, so no FreeLoopbackPort of another test process is handed the
// port before this process's peer has bound it.
TEST(FreeLoopbackPort, ReservesThePortAgainstOtherProcesses) {
  if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock(1) is not installed";
  const int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string file = LoopbackPortReservation(port);
  EXPECT_NE(std::system(("/usr/bin/flock -n " + file + " true").c_str()), 0) << file << " was free to take";
  // The check itself can succeed: a reservation nobody holds is taken.
  const std::string unused = LoopbackPortReservation(1);
  EXPECT_EQ(std::system(("/usr/bin/flock -n " + unused + " true").c_str()), 0) << unused;
}

// A fixed port is taken in turns: the call waits while another process (flock(1) here) holds
// the port's reservation, and then holds it itself; a second call of this process does not wait
// for its own.
TEST(WaitForFixedLoopbackPort, WaitsForAnotherProcessThenHoldsThePort) {
  if (::access("/usr/bin/flock", X_OK) != 0) GTEST_SKIP() << "flock(1) is not installed";
  // Below FreeLoopbackPort's ports, as a fixed port is; a port of its own each time the case
  // runs in this process, which holds the reservations it took.
  static int next_port = 2;
  const int port = next_port++;
  const std::string file = LoopbackPortReservation(port);
  const std::string marks = ::testing::TempDir() + "/fixed_port_" + std::to_string(::getpid());
  const std::string held = marks + ".held", released = marks + ".released";
  ::unlink(held.c_str());
  ::unlink(released.c_str());
  ASSERT_EQ(std::system(
                ("/usr/bin/flock " + file + " sh -c 'touch " + held + "; sleep 1; touch " + released + "' &").c_str()),
            0);
  for (int i = 0; i < 3000 && ::access(held.c_str(), F_OK) != 0; ++i) ::usleep(10'000);
  ASSERT_EQ(::access(held.c_str(), F_OK), 0) << "the other process took the reservation";
  ASSERT_TRUE(WaitForFixedLoopbackPort(port));
  EXPECT_EQ(::access(released.c_str(), F_OK), 0) << "taken while the other process held it";
  EXPECT_NE(std::system(("/usr/bin/flock -n " + file + " true").c_str()), 0) << file << " was free to take";
  EXPECT_TRUE(WaitForFixedLoopbackPort(port));
  ::unlink(held.c_str());
  ::unlink(released.c_str());
}

// The exit status of a child that could not be given a read-only /tmp of its own.
constexpr int kNoPrivateTmp = 77;

// Run by the case below in a process of its own: /tmp is a read-only file system there (a
// mount namespace of the process's own), so no reservation directory can be made, and both
// calls go on without reservations as a test in such a sandbox must.
TEST(WaitForFixedLoopbackPort, DISABLED_InAProcessWithoutAWritableTmp) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("zelk-read-only-tmp", "/tmp", "tmpfs", MS_RDONLY, nullptr) != 0) {
    std::_Exit(kNoPrivateTmp);
  }
  ASSERT_NE(::access("/tmp", W_OK), 0) << "/tmp is still writable";
  EXPECT_TRUE(WaitForFixedLoopbackPort(3));
  EXPECT_GT(FreeLoopbackPort(), 0);
}

TEST(WaitForFixedLoopbackPort, GoesOnWhereNoReservationCanBeMade) {
  const int status = RunDisabledTestInChild("WaitForFixedLoopbackPort.DISABLED_InAProcessWithoutAWritableTmp");
  if (status == kNoPrivateTmp) GTEST_SKIP() << "no mount namespace of its own for the child (needs root)";
  EXPECT_EQ(status, 0) << "the child's case failed (its output is above)";
}

TEST(LoopbackUdpBound, SeesADatagramSocketOnlyWhileItIsBound) {
  int port = 0;
  const int stream = BindLoopback(SOCK_STREAM, &port);
  ASSERT_GE(stream, 0);
  ASSERT_EQ(::listen(stream, 1), 0);
  EXPECT_FALSE(LoopbackUdpBound(port)) << "a TCP listener is no UDP socket";
  const int dgram = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dgram, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  EXPECT_TRUE(LoopbackUdpBound(port));
  ::close(dgram);
  EXPECT_FALSE(LoopbackUdpBound(port));
  ::close(stream);
}

// A UDP socket bound to `address` (IPv4 or IPv6 text) on `port`, or -1.
int BindUdp(const std::string& address, int port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bound where a datagram to 127.0.0.1 arrives, or elsewhere on the same port.
TEST(LoopbackUdpBound, CountsASocketWhereADatagramToTheIpv4LoopbackArrives) {
  const struct {
    const char* address;
    bool reached;
  } cases[] = {
      {"127.0.0.1", true},        {"0.0.0.0", true}, {"::", true},
      {"::ffff:127.0.0.1", true}, {"::1", false},    {"127.0.0.2", false},
  };
  for (const auto& c : cases) {
    const int port = FreeLoopbackPort();
    const int fd = BindUdp(c.address, port);
    ASSERT_GE(fd, 0) << c.address;
    EXPECT_EQ(LoopbackUdpBound(port), c.reached) << c.address << " port " << port;
    ::close(fd);
    EXPECT_FALSE(LoopbackUdpBound(port)) << c.address << " closed";
  }
}

}  // namespace
}  // namespace zelk::testing
