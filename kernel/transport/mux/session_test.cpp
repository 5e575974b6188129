/*
 * Runs mux sessions over loopback TCP pairs and checks what their users see when input is bad or
 * late. One end of the pair goes to the session under test; the other is a raw peer writing
 * hand-made bytes or, in the deadline test, a second session. Each test body is a coroutine on the
 * executor its sessions use, so session and peer make progress at each co_await. The raw bytes are
 * written first, and the outcome is then read from a stream or from Accept.
 */
#include "kernel/transport/mux/session.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::mux {
namespace {

using testing::RunTask;

// The payload size is independent of h.length, so a test can announce 100 bytes and send only 10.
std::vector<std::byte> Frame(Framing f, FrameHeader h, size_t payload = 0, char fill = 'x') {
  std::vector<std::byte> out(HeaderSize(f));
  EncodeHeader(f, h, out);
  out.insert(out.end(), payload, std::byte(fill));
  return out;
}

std::vector<std::byte> Raw(std::initializer_list<int> bytes) {
  std::vector<std::byte> out;
  for (int b : bytes) out.push_back(std::byte(b));
  return out;
}

struct Hostile {
  std::string name;
  Framing framing;
  std::vector<std::byte> bytes;
  std::string error;
};

// What a peer sends that the framing cannot recover from ends the session with a clear error
// on every stream, and nothing else.
TEST(SessionTest, HostileFramesEndTheSessionWithAClearError) {
  // The yamux length is big-endian in the last four header bytes: 0x7f000000 is 127 * 16777216 =
  // 2130706432. The header alone must be refused, since no payload follows it. In the last case
  // the smux header promises 100 bytes and 10 arrive.
  std::vector<Hostile> cases = {
      {"smux version", Framing::kSmux, Raw({2, 0, 0, 0, 1, 0, 0, 0}), "smux: invalid protocol version 2"},
      {"smux command", Framing::kSmux, Raw({1, 9, 0, 0, 1, 0, 0, 0}), "smux: invalid command 9"},
      {"yamux version", Framing::kYamux, Raw({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}),
       "yamux: invalid protocol version 1"},
      {"yamux type", Framing::kYamux, Raw({0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "yamux: invalid message type 7"},
      {"yamux huge", Framing::kYamux, Raw({0, 0, 0, 0, 0, 0, 0, 1, 0x7f, 0, 0, 0}),
       "mux: frame payload of 2130706432 bytes too large"},
      {"cut header", Framing::kYamux, Raw({0, 0, 0}), "mux: connection ended inside a frame header"},
      {"cut payload", Framing::kSmux, Frame(Framing::kSmux, {.type = smux::kPsh, .stream = 1, .length = 100}, 10),
       "mux: connection ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      auto session = StartSession(a, c.framing, Role::kClient, co_await boost::asio::this_coro::executor);
      // Opened before the bad bytes arrive, so there is a live stream that the session's error has
      // to reach.
      auto stream = session->Open();
      CO_ASSERT_TRUE(stream);
      // The half-close that follows gives the session an end of input. Without it the two cut
      // cases would wait for more bytes and Read would never return.
      CO_ASSERT_TRUE(co_await b->Write(c.bytes));
      (void)b->CloseWrite();
      std::array<std::byte, 16> buf{};
      auto r = co_await (*stream)->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_TRUE(session->IsClosed());
      EXPECT_FALSE(session->Open());
      (void)b->Close();
    });
  }
}

// Faults that concern one stream leave the others alone: data for a stream that does not
// exist, and (yamux) a peer that overruns one stream's window, which resets only that stream.
TEST(SessionTest, StreamFaultsStayWithTheirStream) {
  for (auto f : {Framing::kSmux, Framing::kYamux}) {
    SCOPED_TRACE(int(f));
    RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      auto session = StartSession(a, f, Role::kClient, co_await boost::asio::this_coro::executor);
      // The script below addresses these streams by number: one is stream 1 and three is stream 3.
      auto one = session->Open(), three = session->Open();
      CO_ASSERT_TRUE(one && three);
      uint8_t data = f == Framing::kSmux ? uint8_t(smux::kPsh) : uint8_t(yamux::kData);
      std::vector<std::byte> script;
      auto add = [&](std::vector<std::byte> v) { script.insert(script.end(), v.begin(), v.end()); };
      // The session must still consume these 5 bytes; otherwise it would take them for the start
      // of the next header.
      add(Frame(f, {.type = data, .stream = 77, .length = 5}, 5));
      if (f == Framing::kYamux) {
        // Nothing reads stream 3 meanwhile, so both frames count against one window: 200,000 bytes
        // fit in yamux's initial 262,144, but 300,000 do not.
        add(Frame(f, {.type = data, .stream = 3, .length = 200'000}, 200'000));
        add(Frame(f, {.type = data, .stream = 3, .length = 100'000}, 100'000));
      }
      // Sent last on purpose: when "kkkk" arrives on stream 1, the session has already passed the
      // faulty frames before it.
      add(Frame(f, {.type = data, .stream = 1, .length = 4}, 4, 'k'));
      CO_ASSERT_TRUE(co_await b->Write(script));
      std::array<std::byte, 4> got{};
      CO_ASSERT_TRUE(co_await netio::ReadFull(**one, got));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), 4), "kkkk");
      EXPECT_FALSE(session->IsClosed());
      if (f == Framing::kYamux) {
        // The first 200,000 bytes were within the window and are delivered; then the reset.
        std::vector<std::byte> first(200'000);
        CO_ASSERT_TRUE(co_await netio::ReadFull(**three, first));
        auto r = co_await (*three)->Read(got);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Message(), "yamux: receive window exceeded");
      }
      // The stream that stays open still writes.
      CO_ASSERT_TRUE(co_await (*one)->Write(std::as_bytes(std::span("hi", 2))));
      session->Close();
      (void)b->Close();
    });
  }
}

TEST(SessionTest, ReadDeadlineTimesOutAndLosesNothing) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto ex = co_await boost::asio::this_coro::executor;
    auto client = StartSession(a, Framing::kYamux, Role::kClient, ex);
    auto server = StartSession(b, Framing::kYamux, Role::kServer, ex);
    auto c = client->Open();
    CO_ASSERT_TRUE(c);
    CO_ASSERT_TRUE(co_await (*c)->Write(std::as_bytes(std::span("x", 1))));
    auto s = co_await server->Accept();
    CO_ASSERT_TRUE(s);
    std::array<std::byte, 8> buf{};
    // Takes the single byte sent so far, so the next Read finds nothing buffered and has to wait
    // for its deadline.
    CO_ASSERT_TRUE(co_await (*s)->Read(buf));
    auto start = Clock::now();
    (void)(*s)->SetReadDeadline(Clock::now() + std::chrono::milliseconds(50));
    auto r = co_await (*s)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().IsTimeout());
    // The bound is 10 ms below the 50 ms deadline, to allow for timer granularity.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
    (void)(*s)->SetReadDeadline(netio::kNoDeadline);
    // The deadline was lifted just before. If the timeout had damaged the stream or stayed in
    // force, the next Read would not return these two bytes.
    CO_ASSERT_TRUE(co_await (*c)->Write(std::as_bytes(std::span("yz", 2))));
    auto n = co_await (*s)->Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
    client->Close();
    server->Close();
  });
}

}  // namespace
}  // namespace zelk::mux

namespace zelk::mux {
namespace {

// A peer that does not speak HTTP/2 ends an h2mux session with the library's reason.
TEST(SessionTest, H2muxEndsOnInputThatIsNotHttp2) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // Start completes although the peer has sent nothing yet, so the junk is met only later and
    // shows up in Accept.
    auto session = co_await Start(a, Protocol::kH2mux, Role::kServer);
    CO_ASSERT_TRUE(session);
    std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    CO_ASSERT_TRUE(co_await b->Write(std::as_bytes(std::span(junk))));
    auto r = co_await (*session)->Accept();
    CO_ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix; the rest of the message is the library's own
    // wording and is not pinned.
    EXPECT_EQ(r.error().Message().rfind("h2mux: bad input: ", 0), 0u) << r.error().Message();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace zelk::mux
