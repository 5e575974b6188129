/*
 * Drives gun streams end to end over loopback sockets. Test servers take HTTP/2 connections, and a
 * transport made for each case dials them; an echo handler shows that payload returns unchanged,
 * while a raw handler feeds chosen bytes to the message parser. Dial hands out a connection before
 * the network work is done, so dial errors and the effect of closing are looked for on reads and
 * writes, not on Dial. Each body runs as a task inside RunTask.
 */
#include "kernel/transport/gun/conn.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/echo.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/gun/server.h"
#include "kernel/transport/gun/test_support.h"
#include "kernel/transport/gun/transport.h"

namespace zelk::gun {
namespace {

// The span covers the string's bytes without copying them, so the string must outlive the use; a
// temporary lasts until the end of the full co_await expression.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

transport::http::H2HandlerPtr EchoService(std::string name) {
  return NewServerHandler(std::move(name), [](netio::ConnPtr c) { return zelk::testing::Echo(std::move(c)); });
}

// The three dials start before any HTTP/2 session exists, so they must all wait for one pending
// dial instead of opening a connection each.
TEST(GunConn, StreamsShareOneConnectionAndEcho) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto server = co_await testing::StartServer(EchoService("svc"));
    auto transport = NewTransport(testing::DialTo(server.Addr()), std::nullopt, {.ServiceName = "svc", .Host = "h"});
    std::vector<netio::ConnPtr> conns;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await transport->Dial();
      CO_ASSERT_TRUE(c);
      conns.push_back(*c);
    }
    // Dial raises the count itself, so the value is right even while the streams are still
    // opening.
    EXPECT_EQ(transport->Count(), 3);
    std::string big(200'000, 'q');
    // Every seventh byte gets a letter that depends on its position, so lost, repeated or swapped
    // parts show up in the comparison.
    for (size_t i = 0; i < big.size(); i += 7) big[i] = char('a' + i % 26);
    for (auto& c : conns) {
      CO_ASSERT_TRUE(co_await c->Write(Bytes(big.substr(0, 150'000))));
      // The rest in a pooled buffer with room for the header in front: no copy.
      auto b = buf::Buffer::New(kFrontHeadroom + 50'000);
      // A payload of 50,000 bytes needs a three-byte varint, so the header takes 9 of the 16
      // reserved bytes.
      CO_ASSERT_TRUE(b.Reserve(kFrontHeadroom));
      b.Write(Bytes(big.substr(150'000)));
      CO_ASSERT_TRUE(co_await c->WriteBuffer(std::move(b)));
      std::string back(big.size(), '\0');
      // The echo may come back in pieces of any size and spans two messages, so the read goes on
      // until all 200,000 bytes are there.
      CO_ASSERT_TRUE(co_await netio::ReadFull(*c, std::as_writable_bytes(std::span(back))));
      EXPECT_EQ(back, big);
    }
    EXPECT_EQ(server.accepted->load(), 1);
    for (auto& c : conns) (void)c->Close();
    // Closing a connection runs the callback from Dial that lowers the count, and it has to have
    // run by the time Close returns.
    EXPECT_EQ(transport->Count(), 0);
    (void)transport->Close();
    server.Close();
  });
}

TEST(GunConn, ConnectionIsDialledAgainWhenItEnds) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto server = co_await testing::StartServer(EchoService(""));
    auto transport = NewTransport(testing::DialTo(server.Addr()), std::nullopt, {.Host = "h"});
    // Each round ends by dropping the shared session, so the next Dial has to open a new
    // connection: the accept count equals the round number.
    for (int round = 1; round <= 2; ++round) {
      auto c = co_await transport->Dial();
      CO_ASSERT_TRUE(co_await (*c)->Write(Bytes("ab")));
      char back[2];
      CO_ASSERT_TRUE(co_await netio::ReadFull(**c, std::as_writable_bytes(std::span(back))));
      EXPECT_EQ(server.accepted->load(), round);
      (void)(*c)->Close();
      transport->CloseHttp2Connections();
    }
    (void)transport->Close();
    // Dial still returns a connection here; its start task gets ErrCanceled from Session, and the
    // read reports it.
    auto late = co_await transport->Dial();  // after Close: fails on use
    std::byte b[1];
    CO_ASSERT_FALSE(co_await (*late)->Read(b));
    server.Close();
  });
}

// A server that answers like gun and sends these bytes as the response body.
class RawBody final : public transport::http::H2Handler {
 public:
  explicit RawBody(std::string bytes) : bytes_(std::move(bytes)) {}
  // Ends the response with CloseWrite after the bytes, so the client meets an end of body instead
  // of waiting for more. The request's path and body are not looked at.
  netio::Task<void> Serve(transport::http::H2Request req) override {
    (void)req.stream->Respond(200, {{"content-type", "application/grpc"}});
    (void)co_await req.stream->Write(Bytes(bytes_));
    (void)req.stream->CloseWrite();
  }
  std::string bytes_;
};

TEST(GunConn, HostileResponseBodies) {
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // what reads give until the first error, then the error
  };
  // The length 7 is given because the literal holds zero bytes, at which a plain C string would
  // stop. The message length 5 is the tag, a one-byte varint and 3 payload bytes.
  std::string h3("\0\0\0\0\5\x0A\3", 7);
  // Reads go by the varint, not by the outer length: with an outer length of 99 and a varint of 3,
  // "abc" comes through. A body ending inside the fixed header is an end of file, but one ending
  // inside the varint is an invalid length. An empty message does not end the stream.
  std::vector<Case> cases = {
      {"truncated header", std::string("\0\0\0", 3), "|EOF"},
      {"nothing", "", "|EOF"},
      {"varint past ten bytes", std::string("\0\0\0\0\0\x0A", 6) + std::string(11, '\x80'), "|invalid length"},
      {"varint cut off", std::string("\0\0\0\0\0\x0A\x80", 7), "|invalid length"},
      {"length field disagrees", std::string("\0\0\0\0\x63\x0A\3", 7) + "abc", "abc|EOF"},
      {"empty message, then data", std::string("\0\0\0\0\2\x0A\0", 7) + h3 + "xyz", "xyz|EOF"},
      {"payload cut off", h3 + "x", "x|EOF"},
  };
  for (auto& c : cases) {
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto server = co_await testing::StartServer(std::make_shared<RawBody>(c.body));
      auto transport = NewTransport(testing::DialTo(server.Addr()), std::nullopt, {.Host = "h"});
      auto conn = co_await transport->Dial();
      CO_ASSERT_TRUE(conn);
      std::string got;
      // Only the joined text is compared, so it does not matter how the payload is split over
      // reads.
      for (;;) {
        std::byte buf[64];
        auto n = co_await (*conn)->Read(buf);
        if (!n) {
          got += "|" + n.error().Message();
          break;
        }
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      EXPECT_EQ(got, c.want) << c.name;
      (void)transport->Close();
      server.Close();
    });
  }
}

// The refusal travels from DialConn through the pending dial to the stream's start, which keeps
// it, so the write and the later read both report the same error.
TEST(GunConn, FailedDialShowsOnReadAndWrite) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    DialFn refuse = [](Context) -> netio::Task<Result<netio::ConnPtr>> { co_return Fail(Error("dial refused")); };
    auto transport = NewTransport(refuse, std::nullopt, {.Host = "h"});
    auto conn = co_await transport->Dial();
    CO_ASSERT_TRUE(conn);  // Dial itself never fails
    auto w = co_await (*conn)->Write(Bytes("x"));
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "dial refused");
    std::byte b[4];
    auto r = co_await (*conn)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "dial refused");
    (void)(*conn)->Close();
    (void)transport->Close();
  });
}

TEST(GunConn, DeadlineClosesTheStream) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto server = co_await testing::StartServer(EchoService(""));
    auto transport = NewTransport(testing::DialTo(server.Addr()), std::nullopt, {.Host = "h"});
    auto conn = co_await transport->Dial();
    CO_ASSERT_TRUE(conn);
    auto start = Clock::now();
    (void)(*conn)->SetReadDeadline(start + std::chrono::milliseconds(50));
    // Nothing was written, so the echo has nothing to send and only the deadline can end this
    // read.
    std::byte b[4];
    auto r = co_await (*conn)->Read(b);
    CO_ASSERT_FALSE(r);
    // Only the lower bound is checked, since a busy machine may wake the task much later.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(transport->Count(), 0);  // the deadline's close ran
    (void)transport->Close();
    server.Close();
  });
}

}  // namespace
}  // namespace zelk::gun
