/*
 * Drives the desktop core transport in two ways: first against an in-memory bridge whose frames
 * the tests push by hand, then against a real native bridge on a Unix socket. In the first part a
 * transport is opened, a Recorder is attached to its events, typed frames are pushed and the
 * resulting event names are compared as one list. In the second part a client socket connects to
 * the transport's path and exchanges length-prefixed frames with it. Results arrive through the
 * run loop, so the checks come after a Wait or RunLoopUntil and not straight after a push. The
 * tests that choose a socket path stand apart and open no transport.
 */
#include "app/core/transport/transport.h"
#include "app/core/native_bridge/test_socket.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "app/common/async/testing.h"
#include "app/common/print/print.h"
#include "app/core/native_bridge/native_bridge.h"

namespace zelk::app {
namespace {

using namespace std::chrono_literals;
using ui::testing::RunLoopFor;
using ui::testing::RunLoopUntil;
using ui::testing::Wait;

// Plays the native bridge: the test pushes frames, sends are recorded and may be held.
struct FakeBridge {
  ui::StreamController<std::string> frames{false};
  std::vector<std::string> sent;
  int restarts = 0;
  int stops = 0;
  // Gates of the sends now waiting, oldest first. Completing one lets that send continue.
  std::deque<ui::Completer<ui::Result<void>>> held;
  bool hold_sends = false;

  // The operations capture this object's address, so the bridge must stay in place and outlive the
  // transport that holds them. The tests get this by declaring the bridge before the transport.
  IpcBridgeOperations Ops() {
    IpcBridgeOperations ops;
    ops.restartIpcServer = [this](const std::string&) {
      ++restarts;
      return frames.stream();
    };
    ops.sendIpcMessage = [this](std::string bytes) -> ui::Task<ui::Result<void>> {
      return Send(this, std::move(bytes));
    };
    ops.stopIpcServer = [this]() -> ui::Task<ui::Result<void>> { return Stop(this); };
    return ops;
  }
  // The bridge comes in as a parameter because a coroutine copies its parameters into its frame,
  // while the captures of a coroutine lambda live only as long as the lambda object.
  static ui::Task<ui::Result<void>> Send(FakeBridge* b, std::string bytes) {
    if (b->hold_sends) {
      ui::Completer<ui::Result<void>> gate;
      // The queue gets a copy of the completer while this coroutine awaits the original's future;
      // both share one state, so completing the queued copy resumes the send.
      b->held.push_back(gate);
      co_await gate.future();
    }
    // Recorded only after the gate opens, so a held message does not show in sent until it is
    // released.
    b->sent.push_back(std::move(bytes));
    co_return ui::Result<void>{};
  }
  static ui::Task<ui::Result<void>> Stop(FakeBridge* b) {
    ++b->stops;
    // Stopping also ends the frame stream, so a transport that closes itself sees its own stream
    // finish.
    b->frames.Close();
    co_return ui::Result<void>{};
  }
  void Push(std::string frame) { frames.Add(std::move(frame)); }
};

// Builds a bridge frame: the first byte is the type and the rest is the payload. The tests use 0
// for ready, 1 for connected, 2 for disconnected and 4 for an error with its text.
std::string Typed(int type, std::string payload = {}) { return std::string(1, static_cast<char>(type)) + payload; }

// Sees only events sent after it is built, which is why the ready of an already opened transport
// is missing from the expected lists. The listener holds this object's address, so a Recorder must
// not be copied or moved. The vector is declared before the subscription so that it exists before
// the first event can arrive.
struct Recorder {
  std::vector<DesktopTransportEvent> events;
  ui::Subscription sub;
  explicit Recorder(const ui::Stream<DesktopTransportEvent>& s)
      : sub(s.Listen([this](const DesktopTransportEvent& e) { events.push_back(e); })) {}
  // Turns events into text so that one comparison covers their kind, order, generation and error
  // message.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (auto& e : events) {
      std::visit(
          [&](auto& v) {
            using V = std::decay_t<decltype(v)>;
            // V is the decayed type because v is a reference to const here, and the undecayed type
            // would match none of the branches.
            if constexpr (std::is_same_v<V, TransportReady>) out.push_back("ready");
            if constexpr (std::is_same_v<V, TransportConnected>)
              out.push_back("connected:" + std::to_string(v.generation));
            if constexpr (std::is_same_v<V, TransportDisconnected>)
              out.push_back("disconnected:" + std::to_string(v.generation));
            if constexpr (std::is_same_v<V, TransportFailed>) out.push_back("failed:" + v.error.Message());
          },
          e);
    }
    return out;
  }
};

// Takes over the sink of the shared printer, so two captures alive together would displace each
// other.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    ui::commonPrint().SetSink([this](ui::PrintLevel, const std::string& t) { lines.push_back(t); });
  }
  // The sink points at this object and must be removed before the lines go away.
  ~LogCapture() { ui::commonPrint().SetSink({}); }
  bool Has(const std::string& l) const { return std::find(lines.begin(), lines.end(), l) != lines.end(); }
};

std::shared_ptr<IPCCoreTransport> OpenedTransport(FakeBridge& bridge) {
  auto t = IPCCoreTransport::Create("/tmp/x.sock", bridge.Ops(),
                                    5s);  // ready at once; the limit only rides out a loaded machine
  // The open is started first and awaited only after the ready frame is pushed, since it cannot
  // succeed without that frame.
  auto opened = t->open();
  bridge.Push(Typed(0));
  auto r = Wait(opened);
  // EXPECT and not ASSERT, because the fatal form returns without a value and does not compile in
  // a function that returns one.
  EXPECT_TRUE(r && *r);
  return t;
}

TEST(IpcTransport, SocketPathIsDrawnOncePerProcess) {
  const std::string& p = unixSocketPath();
  // Ten digits without a leading zero, so the number lies between 1000000000 and 9999999999.
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(/tmp/ZelkCloudSocket_[1-9][0-9]{9}\.sock)"))) << p;
  // Comparing addresses shows that both calls return the same string object, not merely equal
  // text.
  EXPECT_EQ(&p, &unixSocketPath());
  EXPECT_NE(drawUnixSocketPath(), drawUnixSocketPath());
}

TEST(IpcTransport, ANameThatExistsIsDrawnAgain) {
  const std::string base = ::testing::TempDir() + "/taken_" + std::to_string(::getpid());
  // A plain file is enough to make a name count as taken; it need not be a socket.
  std::ofstream(base + "0") << "squat";
  std::ofstream(base + "1") << "squat";
  int drawn = 0;
  // Draws 0 and 1 hit the two files and draw 2 is free, which makes three draws in all.
  EXPECT_EQ(freeUnixSocketPath([&] { return base + std::to_string(drawn++); }), base + "2");
  EXPECT_EQ(drawn, 3);
  drawn = 0;
  // The draws alternate between the two taken names, so the limit ends the search and the last
  // name drawn is returned although it exists. That name ends in 1 only while kSocketPathAttempts
  // is even: with four attempts the draws would be 0, 1, 0, 1.
  EXPECT_EQ(freeUnixSocketPath([&] { return base + std::to_string(drawn++ % 2); }), base + "1");
  EXPECT_EQ(drawn, kSocketPathAttempts) << "the draws are bounded";
  std::remove((base + "0").c_str());
  std::remove((base + "1").c_str());
}

// Another user of the machine creates every name the socket could have had (/tmp is shared);
// the child runs on a /tmp of its own so that no other process sees the squat.
TEST(IpcTransport, AllTenThousandShortNamesSquattedStillLeaveOneToBind) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private /tmp and another user's files";
  // The child reports through its exit status and leaves with _exit, so it runs none of the test
  // framework's exit handlers and flushes no output buffers copied from the parent.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: the child gets its own mount namespace, then makes every mount in it
    // private, and only then covers /tmp. Without the private step the new tmpfs could propagate
    // back to the machine's own /tmp.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "/tmp/ZelkCloudSocket_" + std::to_string(i) + ".sock";
      const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      // The child runs as root, so the files are handed to another user id to make them foreign.
      if (fd < 0 || ::fchown(fd, 65534, 65534) != 0) ::_exit(2);
      ::close(fd);
    }
    auto bindAt = [](const std::string& path) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // The address was zeroed, so the copied path is terminated as long as it is shorter than
      // sun_path. The longest name bound here has 36 characters.
      std::memcpy(addr.sun_path, path.data(), path.size());
      const int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      ::close(fd);
      return r == 0 ? 0 : errno;
    };
    // Checked first, because without an effective squat the successful bind below would prove
    // nothing.
    if (bindAt("/tmp/ZelkCloudSocket_4321.sock") != EADDRINUSE) ::_exit(3);  // the squat holds
    const std::string path = freeUnixSocketPath(drawUnixSocketPath);
    ::_exit(bindAt(path) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 77 means that the child could not set up its namespace, so it must be sorted out before
  // the status is compared with zero.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: squat not made, 3: squat not effective, 4: the drawn name did not bind";
}

TEST(IpcTransport, ConnectedFramePayloads) {
  struct Case {
    std::string payload;
    bool ok;
    std::string log;
  };
  // The number is little-endian: 39 30 00 00 reads as 0x3039, which is 12345. An empty payload is
  // accepted and logged without a number, while a short payload or a zero value is invalid. The
  // explicit lengths are needed because a plain literal would end at its first zero byte.
  std::vector<Case> cases = {
      {std::string("\x39\x30\x00\x00", 4), true, "IPC Connected: 12345"},
      {"", true, "IPC Connected"},
      {std::string("\x39\x30", 2), false, ""},
      {std::string(4, '\0'), false, ""},
  };
  for (auto& c : cases) {
    LogCapture logs;
    FakeBridge bridge;
    auto t = OpenedTransport(bridge);
    Recorder rec(t->events());
    bridge.Push(Typed(1, c.payload));
    ASSERT_TRUE(RunLoopUntil([&] { return !rec.events.empty(); }, 10s));
    RunLoopFor(10ms);  // a second event would show here
    if (c.ok) {
      EXPECT_EQ(rec.Names(), std::vector<std::string>{"connected:1"});
      EXPECT_TRUE(logs.Has(c.log));
      EXPECT_EQ(t->state(), DesktopTransportState::connected);
    } else {
      EXPECT_EQ(rec.Names(), std::vector<std::string>{"failed:Invalid IPC connected frame"});
      EXPECT_EQ(t->state(), DesktopTransportState::failed);
    }
  }
}

// Each connected frame raises the generation by one, and a disconnect carries the number of the
// connection it ends. The ready in the middle does not end generation 2, since the later
// disconnect still reports it.
TEST(IpcTransport, GenerationsAndDisconnects) {
  FakeBridge bridge;
  auto t = OpenedTransport(bridge);
  Recorder rec(t->events());
  bridge.Push(Typed(2));  // not connected: nothing
  bridge.Push(Typed(1));
  bridge.Push(Typed(2));
  bridge.Push(Typed(1));
  bridge.Push(Typed(0));  // ready while connected: no disconnect event
  bridge.Push(Typed(2));
  bridge.Push(Typed(9));  // unknown: logged, ignored
  bridge.Push("");        // empty: ignored
  bridge.Push(Typed(1));  // frames are taken in order: once this one shows, all before it did
  // Nine frames give six events: the first disconnect, the unknown type and the empty frame add
  // none.
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() >= 6; }, 10s));
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"connected:1", "disconnected:1", "connected:2", "ready",
                                                   "disconnected:2", "connected:3"}));
}

TEST(IpcTransport, FailureIsReportedOnceAndAConnectionClearsIt) {
  FakeBridge bridge;
  auto t = OpenedTransport(bridge);
  Recorder rec(t->events());
  // The byte FF is not valid UTF-8, so the message shows the replacement character, EF BF BD, in
  // its place.
  bridge.Push(Typed(4, "bad \xff byte"));
  bridge.Push(Typed(4, "again"));
  ASSERT_TRUE(RunLoopUntil([&] { return !rec.events.empty(); }, 10s));
  EXPECT_EQ(t->state(), DesktopTransportState::failed);
  EXPECT_EQ(rec.Names(), std::vector<std::string>{"failed:IPC error: bad \xEF\xBF\xBD byte"});

  // A failed transport answers a wait at once with the stored error.
  auto w = Wait(t->waitUntilConnected(10s), 1s);
  ASSERT_TRUE(w);
  ASSERT_FALSE(*w);
  EXPECT_EQ(w->error().Message(), "IPC error: bad \xEF\xBF\xBD byte");

  bridge.Push(Typed(1));
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() >= 2; }, 10s));
  EXPECT_EQ(t->state(), DesktopTransportState::connected);
  // The second failure, taken before this connection, was not reported.
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"failed:IPC error: bad \xEF\xBF\xBD byte", "connected:1"}));
  // The stored error is gone, so the same wait now succeeds. The generation is 1 because failures
  // do not count as connections.
  auto again = Wait(t->waitUntilConnected(10s), 1s);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->generation, 1);
}

TEST(IpcTransport, OpenWithoutReadyTimesOutAndStaysFailed) {
  FakeBridge bridge;
  auto t = IPCCoreTransport::Create("/tmp/x.sock", bridge.Ops(), 100ms);
  auto start = ui::Clock::now();
  auto first = Wait(t->open());
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  EXPECT_TRUE(first->error().IsTimeout());
  // The bound is a little under the 100 ms limit so that timer rounding cannot fail the test.
  EXPECT_GE(ui::Clock::now() - start, 90ms);
  EXPECT_EQ(t->state(), DesktopTransportState::failed);
  auto second = Wait(t->open());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // The second open returned a failure without starting the server again.
  EXPECT_EQ(bridge.restarts, 1);
}

TEST(IpcTransport, EndOfTheFrameStreamDisconnectsThenFails) {
  FakeBridge bridge;
  auto t = OpenedTransport(bridge);
  Recorder rec(t->events());
  bridge.Push(Typed(1));
  // The stream ends without the transport asking for it, which counts as a failure. The open
  // connection is reported lost before the failure is.
  bridge.frames.Close();
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() >= 3; }, 10s));
  EXPECT_EQ(rec.Names(),
            (std::vector<std::string>{"connected:1", "disconnected:1", "failed:IPC server stopped unexpectedly"}));
}

TEST(IpcTransport, SendsKeepOrderAndCloseFailsQueuedOnes) {
  FakeBridge bridge;
  auto t = OpenedTransport(bridge);
  bridge.hold_sends = true;
  auto a = t->send("a");
  auto b = t->send("b");
  auto c = t->send("c");
  // Only one send reaches the bridge at a time; "b" and "c" wait inside the transport until "a" is
  // done.
  ASSERT_TRUE(RunLoopUntil([&] { return bridge.held.size() == 1; }));
  // Started while "a" is still held, so the close overtakes the queued sends. Its result is
  // awaited further down, after the gate has been opened.
  auto closed = t->close();
  bridge.held.front().Complete({});  // "a" goes out; "b" and "c" find the transport closed
  auto ra = Wait(a), rb = Wait(b), rc = Wait(c);
  ASSERT_TRUE(ra && rb && rc);
  EXPECT_TRUE(*ra);
  ASSERT_FALSE(*rb);
  EXPECT_EQ(rb->error().Message(), "IPC transport is closed");
  ASSERT_FALSE(*rc);
  EXPECT_EQ(bridge.sent, std::vector<std::string>{"a"});
  auto rd = Wait(t->send("d"));
  ASSERT_TRUE(rd);
  EXPECT_EQ(rd->error().Message(), "IPC transport is closed");
  EXPECT_TRUE(Wait(closed).value());
  EXPECT_EQ(t->state(), DesktopTransportState::closed);
  // Closed is final: the transport cannot be opened again.
  EXPECT_EQ(Wait(t->open())->error().Message(), "IPC transport is closed");
}

TEST(IpcTransport, ReplacingAConnectedTransportReportsTheLossFirst) {
  FakeBridge first, second;
  auto t1 = OpenedTransport(first);
  auto binding = DesktopCoreTransportBinding::Create(t1);
  // The recorder listens to the binding, so one subscription carries the events of both
  // transports.
  Recorder rec(binding->events());
  first.Push(Typed(1));
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() == 1; }, 10s));
  auto t2 = IPCCoreTransport::Create("/tmp/x.sock", second.Ops(), 5s);
  EXPECT_TRUE(Wait(binding->replace(t2)).value());
  EXPECT_EQ(t1->state(), DesktopTransportState::closed);
  // The replacement arrives unopened, and opening the binding opens it.
  auto opened = binding->open();
  second.Push(Typed(0));
  second.Push(Typed(1));
  EXPECT_TRUE(Wait(opened).value());
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() >= 4; }, 10s));
  // The loss of the first connection appears as a failure, not as a disconnect. The second
  // "connected:1" is no repeat: each transport counts its own generations.
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"connected:1", "failed:Connected IPC transport was replaced",
                                                   "ready", "connected:1"}));
  EXPECT_TRUE(Wait(binding->close()).value());
  EXPECT_EQ(Wait(binding->replace(IPCCoreTransport::Create("/tmp/x.sock", second.Ops())))->error().Message(),
            "IPC transport binding is closed");
}

// ---- the real bridge on a socket ----

using testing::ConnectTo;

// Puts a four-byte little-endian length before the payload; each cast keeps the low eight bits. A
// payload of 300 bytes gets the header 2C 01 00 00.
std::string Framed(const std::string& payload) {
  uint32_t n = static_cast<uint32_t>(payload.size());
  std::string f{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                static_cast<char>(n >> 24)};
  return f + payload;
}

// A stream read may return fewer bytes than asked for, hence the loop. On end of stream or an
// error the bytes read so far are returned, so a comparison with the expected text fails on the
// shorter string.
std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) return out.substr(0, got);
    got += static_cast<size_t>(r);
  }
  return out;
}

struct NativeBridgeTest : ::testing::Test {
  void SetUp() override {
    // The bridge instance is shared by the tests of this process and a second initApp fails, so
    // only the first test to get here initialises it.
    if (!NativeBridge::instance().Initialized()) ui::testing::RunSync(NativeBridge::instance().initApp());
    // The process id keeps test processes that run side by side off each other's socket.
    path = "/tmp/ZelkCloudSocket_test_" + std::to_string(::getpid()) + ".sock";
  }
  std::string path;
};

// SetUp has made sure of the first initialisation, so this call is a repeat whichever test runs
// first.
TEST_F(NativeBridgeTest, SecondInitFails) {
  auto r = ui::testing::RunSync(NativeBridge::instance().initApp());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().Kind(), ui::ErrorKind::kState);
}

TEST(NativeBridgeBare, OperationsBeforeInitFailWithAStateError) {
  // A separate object and not the shared instance, so the outcome does not depend on which tests
  // ran before.
  NativeBridge bridge;
  auto sent = ui::testing::RunSync(bridge.sendIpcMessage("{}"));
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_NE(sent->error().Message().find("initApp"), std::string::npos);
  auto t = IPCCoreTransport::Create(
      "/tmp/x.sock", IpcBridgeOperations{[&](const std::string& p) { return bridge.restartIpcServer(p); },
                                         [&](std::string b) { return bridge.sendIpcMessage(std::move(b)); },
                                         [&] { return bridge.stopIpcServer(); }});
  auto opened = Wait(t->open());
  ASSERT_TRUE(opened);
  ASSERT_FALSE(*opened);
  EXPECT_EQ(t->state(), DesktopTransportState::failed);
}

TEST_F(NativeBridgeTest, ServesThePeerWithTheCoreFraming) {
  auto t = IPCCoreTransport::Create(path);
  Recorder rec(t->events());
  std::vector<std::string> data;
  // Subscribed before the open so that no frame can pass unseen.
  auto sub = t->frames().Listen([&](const std::string& f) { data.push_back(f); });
  ASSERT_TRUE(Wait(t->open()).value());
  int fd = ConnectTo(path);
  ASSERT_GE(fd, 0);
  auto conn = Wait(t->waitUntilConnected(5s));
  ASSERT_TRUE(conn && *conn);

  // Two frames in one write, then one split across writes, then an empty one.
  std::string two = Framed(R"({"id":"1"})") + Framed(R"({"id":"2"})");
  ASSERT_EQ(::write(fd, two.data(), two.size()), ssize_t(two.size()));
  std::string third = Framed(R"({"id":"3"})");
  // Sends the four header bytes and one byte of the payload. Running the loop before the rest goes
  // out gives the reader a chance to meet the incomplete frame.
  ASSERT_EQ(::write(fd, third.data(), 5), 5);
  RunLoopFor(20ms);
  ASSERT_EQ(::write(fd, third.data() + 5, third.size() - 5), ssize_t(third.size() - 5));
  std::string empty = Framed("");
  // An empty payload is still a frame: four zero bytes, delivered as an empty string.
  ASSERT_EQ(::write(fd, empty.data(), empty.size()), 4);
  ASSERT_TRUE(RunLoopUntil([&] { return data.size() == 4; }, 5s));
  EXPECT_EQ(data, (std::vector<std::string>{R"({"id":"1"})", R"({"id":"2"})", R"({"id":"3"})", ""}));

  auto sent = Wait(t->send(R"({"method":"forceGc"})"));
  ASSERT_TRUE(sent && *sent);
  // Four header bytes plus the 20 characters of the message.
  EXPECT_EQ(ReadExactly(fd, 4 + 20), Framed(R"({"method":"forceGc"})"));

  // A second peer is refused while the first is connected.
  int other = ConnectTo(path);
  ASSERT_GE(other, 0);
  char c;
  // The connect succeeds even for the refused peer; the refusal shows as an immediate end of
  // stream.
  EXPECT_EQ(::read(other, &c, 1), 0);
  ::close(other);

  ::close(fd);
  // Exactly three events, so the refused peer left no trace among them.
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() == 3; }, 5s));
  EXPECT_EQ(rec.Names(), (std::vector<std::string>{"ready", "connected:1", "disconnected:1"}));
  auto after = Wait(t->send("{}"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);  // nobody to send to

  EXPECT_TRUE(Wait(t->close()).value());
  EXPECT_NE(::access(path.c_str(), F_OK), 0);  // the socket file is gone
}

TEST_F(NativeBridgeTest, OversizedFrameFailsAndDropsThePeer) {
  auto t = IPCCoreTransport::Create(path);
  Recorder rec(t->events());
  ASSERT_TRUE(Wait(t->open()).value());
  int fd = ConnectTo(path);
  ASSERT_TRUE(Wait(t->waitUntilConnected(5s)).value());
  // Little-endian 0x04000001, one more than the limit of 67108864. Only the header is sent, so the
  // length alone causes the refusal.
  std::string header("\x01\x00\x00\x04", 4);  // 67108865
  ASSERT_EQ(::write(fd, header.data(), 4), 4);
  ASSERT_TRUE(RunLoopUntil([&] { return rec.events.size() >= 4; }, 5s));
  // Here the failure precedes the disconnect, the reverse of what happens when the frame stream
  // ends.
  EXPECT_EQ(rec.Names(),
            (std::vector<std::string>{"ready", "connected:1", "failed:IPC error: IPC frame exceeds 67108864 bytes",
                                      "disconnected:1"}));
  ::close(fd);
  Wait(t->close());
}

TEST_F(NativeBridgeTest, BindFailureFailsTheOpen) {
  // The directory does not exist, so the socket cannot be bound and the bridge's error has to
  // reach the caller of open.
  auto t = IPCCoreTransport::Create("/nonexistent-dir/zelk.sock");
  auto r = Wait(t->open());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_NE(r->error().Message().find("bind"), std::string::npos);
  EXPECT_EQ(t->state(), DesktopTransportState::failed);
}

}  // namespace
}  // namespace zelk::app
