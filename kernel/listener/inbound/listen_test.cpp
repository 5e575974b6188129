/*
 * Opens real loopback sockets through ListenConfig and checks them from outside: the options read
 * back from the kernel, the threads and CPUs that handle connections and datagrams, and the errors
 * for bad or occupied addresses. The tests that count traffic share a shape: start a Runtime, run
 * one reading coroutine per socket, drive them with plain blocking sockets, and wait up to 30
 * seconds for the counts. They then close the sockets, which ends the coroutines, and stop the
 * runtime before judging the results.
 */
#include "kernel/listener/inbound/listen.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/component/keepalive/keepalive.h"

namespace zelk::listener::inbound {
namespace {

// The descriptor of this process's socket bound to the port with the type, or -1.
int FindSocket(uint16_t port, int type) {
  // Walks the process's own descriptor table, so a listener can be inspected knowing only its
  // port.
  DIR* d = ::opendir("/proc/self/fd");
  int found = -1;
  while (dirent* e = ::readdir(d)) {
    // atoi turns "." and ".." into 0, which merely probes descriptor 0 once more.
    int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int t = 0;
    socklen_t tl = sizeof t;
    // getsockname fails on files and pipes, which drops whatever is not a socket; the type check
    // then keeps a UDP socket with the same port number from matching a TCP one.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &t, &tl) != 0 || t != type) continue;
    uint16_t p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                         : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    // The scan goes on after a match, so the last one wins. An accepted connection has its
    // listener's local port and would match too, so callers look before any client connects.
    if (p == port) found = fd;
  }
  ::closedir(d);
  return found;
}
int IntOpt(int fd, int level, int opt) {
  // A failed query gives -1, which keeps it apart from an option that is off and reads 0.
  int v = -1;
  socklen_t l = sizeof v;
  if (::getsockopt(fd, level, opt, &v, &l) != 0) return -1;
  return v;
}

TEST(PreResolveTest, Addresses) {
  // The rows cover both loopback families, an empty host, an address without a port, a network
  // that is not IP and a zoned literal; all but the localhost rows come back unchanged.
  struct Case {
    std::string net, in, out;
  } cases[] = {
      {"tcp", "localhost:7890", "127.0.0.1:7890"}, {"tcp6", "localhost:7890", "[::1]:7890"},
      {"udp", "localhost:53", "127.0.0.1:53"},     {"tcp", ":7890", ":7890"},
      {"tcp", "0.0.0.0:7890", "0.0.0.0:7890"},     {"tcp", "10.0.0.1", "10.0.0.1"},
      {"unix", "/tmp/x.sock", "/tmp/x.sock"},      {"tcp", "[fe80::1%lo]:1", "[fe80::1%lo]:1"},
  };
  for (const auto& c : cases) {
    auto r = preResolve(c.net, c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(*r, c.out);
  }
  for (std::string bad : {"LOCALHOST:7890", "example.com:80"}) {
    auto r = preResolve("tcp", bad);
    ASSERT_FALSE(r);
    // The message quotes the whole address with its port, not the host alone.
    EXPECT_EQ(r.error().Message(), "invalid network address: " + bad);
  }
}

class ListenConfigTest : public ::testing::Test {
 protected:
  // The flags outlive the test object, so without this reset a later test would inherit them.
  void TearDown() override {
    SetTfo(false);
    SetMPTCP(false);
  }
  boost::asio::io_context io_;
};

TEST_F(ListenConfigTest, HostNameFailsBeforeAnySocket) {
  // The io_context is not run in this test, because Listen hands back its result directly and not
  // through a coroutine.
  ListenConfig lc(io_.get_executor(), 0);
  auto r = lc.Listen(Context(), "tcp", "example.com:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid network address: example.com:0");
  EXPECT_FALSE(lc.Listen(Context(), "tcp", "127.0.0.1"));  // no port: the platform says so
}

TEST_F(ListenConfigTest, FastOpenOnTcpListenersOnly) {
  SetTfo(true);
  ListenConfig lc(io_.get_executor(), 0);
  // Port 0 lets the system pick a free port, which LocalAddr then reports.
  auto l = lc.Listen(Context(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  int fd = FindSocket((*l)->LocalAddr().port, SOCK_STREAM);
  ASSERT_GE(fd, 0);
  // Linux reports this option as the length of the fast-open queue, so a value above zero means it
  // is on.
  EXPECT_GT(IntOpt(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  (void)(*l)->Close();
  // The same lc picks up the change, since the flag is read at each Listen and not when the config
  // is built.
  SetTfo(false);
  auto plain = lc.Listen(Context(), "tcp", "localhost:0");
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->LocalAddr().ip->to_string(), "127.0.0.1");
  fd = FindSocket((*plain)->LocalAddr().port, SOCK_STREAM);
  EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_FASTOPEN), 0);
  (void)(*plain)->Close();
}

TEST_F(ListenConfigTest, RoutingMarkOnStreamAndPacketSockets) {
  if (::geteuid() != 0) GTEST_SKIP() << "SO_MARK needs CAP_NET_ADMIN (run as root)";
  ListenConfig lc(io_.get_executor(), 0x2d0);
  auto l = lc.Listen(Context(), "tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(IntOpt(FindSocket((*l)->LocalAddr().port, SOCK_STREAM), SOL_SOCKET, SO_MARK), 0x2d0);
  auto pc = lc.ListenPacket(Context(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(pc) << pc.error().Message();
  EXPECT_EQ(IntOpt((*pc)->NativeHandle().Get(), SOL_SOCKET, SO_MARK), 0x2d0);
  (void)(*l)->Close();
  (void)(*pc)->Close();

  // The counterpart without a mark shows that the value seen above came from the config and not
  // from a default of the system.
  ListenConfig none(io_.get_executor(), 0);
  auto p0 = none.ListenPacket(Context(), "udp", "127.0.0.1:0");
  ASSERT_TRUE(p0);
  EXPECT_EQ(IntOpt((*p0)->NativeHandle().Get(), SOL_SOCKET, SO_MARK), 0);
  (void)(*p0)->Close();
}

// The keep-alive settings reach every accepted connection (through the listening socket).
TEST_F(ListenConfigTest, AcceptedConnectionsCarryTheKeepAliveSettings) {
  // The destructor puts the process-wide settings back even when a failed ASSERT leaves the test
  // early.
  struct Restore {
    ~Restore() {
      keepalive::SetKeepAliveIdle({});
      keepalive::SetKeepAliveInterval({});
      keepalive::SetDisableKeepAlive(false);
    }
  } restore;
  struct Case {
    bool disabled;
    int keepAlive, idle, interval, count;
  };
  // The test sets 7 and 3 seconds but no probe count; 9 is expected without one. With keep-alive
  // disabled only SO_KEEPALIVE is compared, so the -1 fields go unread.
  for (const Case c : {Case{false, 1, 7, 3, 9}, Case{true, 0, -1, -1, -1}}) {
    keepalive::SetKeepAliveIdle(std::chrono::seconds(7));
    keepalive::SetKeepAliveInterval(std::chrono::seconds(3));
    keepalive::SetDisableKeepAlive(c.disabled);
    ListenConfig lc(io_.get_executor(), 0);
    // The settings must be in place by now, because Listen reads them while it makes the socket
    // options.
    auto l = lc.Listen(Context(), "tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().Message();
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((*l)->LocalAddr().port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake and queues the connection while nobody accepts yet, so a
    // single thread can connect first and accept afterwards.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::optional<Result<netio::TcpListener::Accepted>> accepted;
    boost::asio::co_spawn(
        io_, [&]() -> netio::Task<void> { accepted = co_await (*l)->Accept(); }, boost::asio::detached);
    // Returns once the accept coroutine has finished and no work is left.
    io_.run();
    // Clears the stopped state; without it the second round's run() would return at once and leave
    // accepted empty.
    io_.restart();
    // The first test says that the coroutine finished, the second that it got a connection.
    ASSERT_TRUE(accepted && *accepted);
    auto lease = (**accepted).conn->NativeHandle();
    ASSERT_TRUE(lease);
    const int fd = lease.Get();
    EXPECT_EQ(IntOpt(fd, SOL_SOCKET, SO_KEEPALIVE), c.keepAlive) << c.disabled;
    if (!c.disabled) {
      EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
      EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), c.interval);
      EXPECT_EQ(IntOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), c.count);
    }
    (void)(**accepted).conn->Close();
    (void)(*l)->Close();
    ::close(client);
  }
}

TEST_F(ListenConfigTest, MultipathFlagStillListens) {
  // What is checked is that a socket opens and has a port, not whether multipath TCP is in use.
  SetMPTCP(true);
  ListenConfig lc(io_.get_executor(), 0);
  auto l = lc.Listen(Context(), "tcp", ":0");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NE((*l)->LocalAddr().port, 0);
  (void)(*l)->Close();
}

// One socket per I/O thread on one port: what each accepts runs on that socket's thread (with
// the listener's address, not asked of the system), and the system spreads the clients.
TEST(ListenPerThreadTest, EachSocketKeepsItsConnectionsOnItsThread) {
  constexpr size_t kThreads = 4;
  constexpr int kClients = 64;
  Runtime rt(kThreads);
  // The I/O threads must run before the futures below are waited on, or get() would block for
  // good.
  rt.Start();
  ListenConfig lc(rt.Executor(), 0);
  auto ls = lc.ListenPerThread(Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(ls) << ls.error().Message();
  ASSERT_EQ(ls->size(), kThreads);
  const uint16_t port = (*ls)[0]->LocalAddr().port;
  ASSERT_NE(port, 0);
  const auto threads = IoExecutorsOf(rt.Executor());
  ASSERT_EQ(threads.size(), kThreads);
  // The thread behind each executor, index for index with the sockets; the handlers compare
  // themselves with it.
  std::vector<std::thread::id> ids;
  for (const auto& ex : threads) {
    // Waiting within the same pass keeps the promise alive while the posted handler holds a
    // reference to it.
    std::promise<std::thread::id> id;
    boost::asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    ids.push_back(id.get_future().get());
  }
  // Guards the counters and conns, which handlers on several threads change while the test thread
  // polls.
  std::mutex mu;
  std::vector<int> perSocket(kThreads, 0);
  int elsewhere = 0, wrongLocal = 0, accepted = 0;
  std::vector<netio::ConnPtr> conns;
  for (size_t i = 0; i < kThreads; ++i) {
    auto l = (*ls)[i];
    EXPECT_EQ(l->LocalAddr().port, port);
    // The listener and the index are copied into the coroutine because they end with this pass;
    // the other captures refer to locals of the whole test.
    boost::asio::co_spawn(
        NewStrandHere(threads[i]),
        [&, l, i]() -> netio::Task<void> {
          for (;;) {
            auto a = co_await l->Accept();
            // Accept fails once the listener is closed, and that is what ends the loop.
            if (!a) co_return;
            // Posted to the connection's own executor, since the test is about where that one runs
            // and not about the thread that accepted.
            boost::asio::post(a->executor, [&, i, conn = a->conn] {
              std::lock_guard lock(mu);
              if (std::this_thread::get_id() != ids[i]) ++elsewhere;
              if (conn->LocalAddr().String() != "127.0.0.1:" + std::to_string(port)) ++wrongLocal;
              ++perSocket[i];
              ++accepted;
              // Keeping a reference holds the connection until the test ends.
              conns.push_back(conn);
            });
          }
        },
        boost::asio::detached);
  }
  std::vector<int> clients;
  for (int n = 0; n < kClients; ++n) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect can return before the server side has accepted, so the counts have to be waited for
    // below.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    clients.push_back(fd);
  }
  // The deadline turns a lost connection into a wrong count instead of a hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (accepted == kClients || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::yield();
  }
  for (auto& l : *ls) (void)l->Close();
  // The counters are read without the lock from here on, which relies on no handler running after
  // Stop.
  rt.Stop();
  EXPECT_EQ(accepted, kClients);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(wrongLocal, 0);
  // How the 64 clients are spread is up to the system, so at least two busy sockets out of four
  // are asked for, not an even share.
  EXPECT_GE(std::count_if(perSocket.begin(), perSocket.end(), [](int n) { return n > 0; }), 2);
  for (int fd : clients) ::close(fd);
}

// With its threads held to CPUs, a client is taken by the socket of the thread on the CPU that
// its packets arrive on (a loopback client's own), and its connection is served there.
TEST(ListenPerThreadTest, AClientIsServedOnTheCpuItConnectsFrom) {
  Runtime rt;
  const auto threads = IoExecutorsOf(rt.Executor());
  // A negative CPU means that the thread is not held to one, and then nothing ties a client to a
  // particular socket.
  if (CpuOf(threads[0]) < 0) GTEST_SKIP() << "no I/O thread is held: one CPU only, or a kernel before 6.1";
  rt.Start();
  ListenConfig lc(rt.Executor(), 0);
  auto ls = lc.ListenPerThread(Context::Background(), "127.0.0.1:0");
  ASSERT_TRUE(ls) << ls.error().Message();
  ASSERT_EQ(ls->size(), threads.size());
  const uint16_t port = (*ls)[0]->LocalAddr().port;
  std::mutex mu;
  // One value is the CPU that the accepting socket's thread is held to, the other the CPU on which
  // the connection's handler really ran; both must equal the client's.
  struct Served {
    int listener_cpu;
    int ran_on;
  };
  std::map<uint16_t, Served> served;  // by the client's port
  for (size_t i = 0; i < threads.size(); ++i) {
    boost::asio::co_spawn(
        NewStrandHere(threads[i]),
        [&, l = (*ls)[i], cpu = CpuOf(threads[i])]() -> netio::Task<void> {
          for (;;) {
            auto a = co_await l->Accept();
            if (!a) co_return;
            boost::asio::post(a->executor, [&, cpu, conn = a->conn] {
              std::lock_guard lock(mu);
              // The client's port is the key both sides know: this map is filled by the servers,
              // the map below by the clients, and the last loop joins them.
              served[conn->RemoteAddr().port] = Served{cpu, ::sched_getcpu()};
            });
          }
        },
        boost::asio::detached);
  }
  constexpr int kPerCpu = 8;
  std::map<uint16_t, int> from;  // the client's port and the CPU it connected from
  std::vector<int> clients;
  for (const auto& ex : threads) {
    const int cpu = CpuOf(ex);
    // A thread of its own is pinned, which leaves the test thread's affinity alone; joining it at
    // once makes the CPUs take turns.
    std::thread([&, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      // Pinning has to come before the first connect, as the client's CPU decides which socket
      // takes it. A failed ASSERT in here leaves only the lambda, not the test.
      ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
      for (int n = 0; n < kPerCpu; ++n) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len), 0);
        std::lock_guard lock(mu);
        // ntohs gives the port in host order, the form RemoteAddr().port has, so the keys of the
        // two maps match.
        from[ntohs(me.sin_port)] = cpu;
        clients.push_back(fd);
      }
    }).join();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mu);
      // Every client thread has been joined, so this size is final: four I/O threads with 8
      // clients each make 32.
      if (served.size() == from.size() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::yield();
  }
  for (auto& l : *ls) (void)l->Close();
  rt.Stop();
  ASSERT_EQ(served.size(), from.size());
  for (const auto& [client_port, cpu] : from) {
    ASSERT_TRUE(served.count(client_port)) << client_port;
    EXPECT_EQ(served[client_port].listener_cpu, cpu) << "client port " << client_port;
    EXPECT_EQ(served[client_port].ran_on, cpu) << "client port " << client_port;
  }
  for (int fd : clients) ::close(fd);
}

// The sockets share their port among themselves only: one that another socket listens on is
// refused, even when that socket allows sharing it.
TEST(ListenPerThreadTest, RefusesAPortAnotherSocketHolds) {
  Runtime rt(2);
  ListenConfig lc(rt.Executor(), 0);
  // In the second round the kernel by itself would let another SO_REUSEPORT socket of the same
  // user join the port, which makes it the harder case.
  for (bool sharing : {false, true}) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    if (sharing) ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one), 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // Listening matters: on Linux, sockets that all set SO_REUSEADDR may bind one port as long as
    // none of them listens.
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof at;
    // The bind asked for port 0, so the chosen port is read back into the same structure.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    auto ls = lc.ListenPerThread(Context::Background(), "127.0.0.1:" + std::to_string(ntohs(at.sin_port)));
    EXPECT_FALSE(ls) << "sharing " << sharing;
    // EXPECT lets the test go on, so the descriptor is still closed; the guard avoids asking a
    // successful result for its error.
    if (!ls)
      EXPECT_NE(ls.error().Message().find("bind: Address already in use"), std::string::npos) << ls.error().Message();
    ::close(fd);
  }
}

// UDP sockets per I/O thread on one port, at most as many as asked: each sender's datagrams
// all reach one socket, read on that socket's thread, and the senders spread over several.
TEST(ListenPerThreadTest, PacketSocketsShareOnePortAndKeepEachSender) {
  constexpr size_t kThreads = 4;
  constexpr int kSenders = 32, kEach = 3;
  Runtime rt(kThreads);
  rt.Start();
  ListenConfig lc(rt.Executor(), 0);
  // Two sockets are asked of four threads and the limit decides; further down eight are asked and
  // the number of threads decides.
  auto two = lc.ListenPacketPerThread("udp", "127.0.0.1:0", 2);
  ASSERT_TRUE(two) << two.error().Message();
  EXPECT_EQ(two->size(), 2u);
  for (auto& s : *two) (void)s.pc->Close();
  auto ps = lc.ListenPacketPerThread("udp", "127.0.0.1:0", 8);
  ASSERT_TRUE(ps) << ps.error().Message();
  ASSERT_EQ(ps->size(), kThreads);
  const uint16_t port = (*ps)[0].pc->LocalAddr().port;
  ASSERT_NE(port, 0);
  std::mutex mu;
  // One entry per datagram, from which both the total and each sender's socket are worked out at
  // the end.
  std::vector<std::pair<size_t, uint16_t>> seen;  // socket, sender port
  std::set<std::thread::id> threadsOfSockets;
  int offThread = 0;
  for (size_t i = 0; i < kThreads; ++i) {
    const auto& s = (*ps)[i];
    EXPECT_EQ(s.pc->LocalAddr().port, port);
    std::promise<std::thread::id> id;
    boost::asio::post(s.executor, [&id] { id.set_value(std::this_thread::get_id()); });
    const auto thread = id.get_future().get();
    threadsOfSockets.insert(thread);
    boost::asio::co_spawn(
        s.executor,
        [&, pc = s.pc, thread, i]() -> netio::Task<void> {
          // The buffer is part of the coroutine's frame, so it stays valid while a read is
          // suspended.
          std::array<std::byte, 64> b;
          for (;;) {
            auto r = co_await pc->ReadFrom(b);
            if (!r) co_return;
            // The lock ends with the pass, before the next co_await, so the coroutine is never
            // suspended while holding it.
            std::lock_guard lock(mu);
            if (std::this_thread::get_id() != thread) ++offThread;
            seen.emplace_back(i, r->from.port);
          }
        },
        boost::asio::detached);
  }
  std::vector<int> senders;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int n = 0; n < kSenders; ++n) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The first sendto gives the descriptor its source port and the next two reuse it, so the
    // three datagrams have one sender.
    for (int k = 0; k < kEach; ++k)
      ASSERT_EQ(::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << std::strerror(errno);
    // Descriptors stay open until everything is counted; a closed one would free its port for a
    // later sender, and two senders would look like one.
    senders.push_back(fd);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    {
      std::lock_guard lock(mu);
      // 32 senders with 3 datagrams each make 96 entries.
      if (seen.size() == size_t(kSenders * kEach) || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::yield();
  }
  for (auto& s : *ps) (void)s.pc->Close();
  rt.Stop();
  for (int fd : senders) ::close(fd);
  EXPECT_EQ(seen.size(), size_t(kSenders * kEach));
  EXPECT_EQ(offThread, 0);
  EXPECT_EQ(threadsOfSockets.size(), kThreads);
  std::map<uint16_t, std::set<size_t>> socketsOf;
  std::set<size_t> used;
  // Regroups the entries by sender port: a set with one element means that all datagrams of that
  // sender reached the same socket.
  for (auto [socket, from] : seen) {
    socketsOf[from].insert(socket);
    used.insert(socket);
  }
  EXPECT_EQ(socketsOf.size(), size_t(kSenders));
  for (const auto& [from, sockets] : socketsOf) EXPECT_EQ(sockets.size(), 1u) << "sender port " << from;
  EXPECT_GE(used.size(), 2u);
}

// A port that a plain UDP socket holds is refused.
TEST(ListenPerThreadTest, PacketSocketsRefuseAPortAnotherSocketHolds) {
  Runtime rt(2);
  ListenConfig lc(rt.Executor(), 0);
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No sharing option is set on this socket, so the kernel itself refuses a second bind to its
  // port.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
  auto ps = lc.ListenPacketPerThread("udp", "127.0.0.1:" + std::to_string(ntohs(at.sin_port)), 8);
  EXPECT_FALSE(ps);
  if (!ps) EXPECT_NE(ps.error().Message().find("Address already in use"), std::string::npos) << ps.error().Message();
  ::close(fd);
}

// The network and the address are checked alike with one socket and with several.
TEST(ListenPerThreadTest, PacketSocketsRefuseABadNetworkOrHostWhateverTheirNumber) {
  Runtime rt(2);
  ListenConfig lc(rt.Executor(), 0);
  // With two I/O threads, a limit of 1 takes the single-socket path and 8 the per-thread one; both
  // check the address before they part.
  for (size_t most : {size_t(1), size_t(8)}) {
    auto tcp = lc.ListenPacketPerThread("tcp", "127.0.0.1:0", most);
    ASSERT_FALSE(tcp) << most;
    // OpError wraps this error, so its inner text is searched for, while the host error from
    // preResolve is compared whole.
    EXPECT_NE(tcp.error().Message().find("unknown network tcp"), std::string::npos) << tcp.error().Message();
    auto host = lc.ListenPacketPerThread("udp", "example.com:0", most);
    ASSERT_FALSE(host) << most;
    EXPECT_EQ(host.error().Message(), "invalid network address: example.com:0");
  }
}

}  // namespace
}  // namespace zelk::listener::inbound
