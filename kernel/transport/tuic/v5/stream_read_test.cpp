// Commands read from a stream that delivers them in pieces, beside other commands, or ends
// or fails midway.
#include "kernel/transport/tuic/v5/stream_read.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tuic/v5/test_support.h"

namespace zelk::tuic::v5 {
namespace {

using testing::Hex;
using zelk::testing::RunTask;

std::deque<std::string> Chunks(const std::vector<std::byte>& b, size_t size) {
  std::deque<std::string> out;
  for (size_t i = 0; i < b.size(); i += size)
    out.emplace_back(reinterpret_cast<const char*>(b.data()) + i, std::min(size, b.size() - i));
  return out;
}

TEST(TuicStreamRead, CommandsArriveInPiecesOfAnySize) {
  // A Connect to a domain, then a stream-mode packet with 5000 bytes of data, then a Dissociate.
  auto connect = Hex("05 01 00 0b 65 78 61 6d 70 6c 65 2e 63 6f 6d 01 bb");
  Packet big;
  big.ASSOC_ID = 9;
  big.ADDR = Address{AddressTypeIPv4, Hex("7f 00 00 01"), 53};
  big.DATA.resize(5000);
  for (size_t i = 0; i < big.DATA.size(); ++i) big.DATA[i] = std::byte(i * 7);
  std::vector<std::byte> wire = connect;
  ASSERT_TRUE(big.WriteTo(wire).has_value());
  auto tail = Hex("05 03 00 09");
  wire.insert(wire.end(), tail.begin(), tail.end());
  for (size_t piece : {size_t(1), size_t(3), size_t(17), size_t(4096), wire.size()}) {
    SCOPED_TRACE(piece);
    RunTask([&]() -> netio::Task<void> {
      net::BufferedReader r(std::make_shared<net::testconn::ScriptConn>(Chunks(wire, piece)));
      auto c = co_await ReadConnect(r);
      CO_ASSERT_TRUE(c.has_value());
      EXPECT_EQ(c->ADDR.String(), "example.com:443");
      auto p = co_await ReadPacket(r);
      CO_ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->DATA, big.DATA);
      EXPECT_EQ(p->ADDR, big.ADDR);
      auto head = co_await ReadCommandHead(r);
      CO_ASSERT_TRUE(head.has_value());
      auto d = co_await ReadDissociateWithHead(*head, r);
      CO_ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->ASSOC_ID, 9);
      auto end = co_await ReadCommandHead(r);
      CO_ASSERT_FALSE(end.has_value());
      EXPECT_EQ(end.error().Message(), "EOF");
    });
  }
}

TEST(TuicStreamRead, AuthenticateFromAUnidirectionalStream) {
  auto wire = Hex("05 00");
  wire.resize(50, std::byte(0x5a));
  RunTask([&]() -> netio::Task<void> {
    net::BufferedReader r(std::make_shared<net::testconn::ScriptConn>(Chunks(wire, 7)));
    auto head = co_await ReadCommandHead(r);
    CO_ASSERT_TRUE(head.has_value());
    auto a = co_await ReadAuthenticateWithHead(*head, r);
    CO_ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->UUID[15], std::byte(0x5a));
    EXPECT_EQ(a->TOKEN[31], std::byte(0x5a));
    // Another command type is refused before anything more is read.
    auto wrong = co_await ReadConnectWithHead(*head, r);
    CO_ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().Message(), "error command type: Authenticate");
  });
}

TEST(TuicStreamRead, AStreamThatEndsOrFailsMidway) {
  RunTask([&]() -> netio::Task<void> {
    // The data of a packet cut short: the stream's end inside a field.
    auto cut = Hex("05 02 00 01 00 02 01 00 00 10 ff 61 62");
    net::BufferedReader r(std::make_shared<net::testconn::ScriptConn>(Chunks(cut, 4)));
    auto p = co_await ReadPacket(r);
    CO_ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), "unexpected EOF");

    // The stream ends where the address would begin.
    net::BufferedReader at_field(std::make_shared<net::testconn::ScriptConn>(Chunks(Hex("05 01"), 2)));
    auto c = co_await ReadConnect(at_field);
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "EOF");

    // A failing stream's own error comes back as it is.
    auto conn = std::make_shared<net::testconn::ScriptConn>(Chunks(Hex("05 01 00 0b 65"), 5));
    net::BufferedReader failing(conn);
    auto head = co_await ReadCommandHead(failing);
    CO_ASSERT_TRUE(head.has_value());
    conn->closed = true;
    auto rest = co_await ReadConnectWithHead(*head, failing);
    CO_ASSERT_FALSE(rest.has_value());
    EXPECT_EQ(rest.error().Message(), "use of closed network connection");
  });
}

}  // namespace
}  // namespace zelk::tuic::v5
