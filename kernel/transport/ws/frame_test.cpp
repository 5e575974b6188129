// The frame layer on scripted streams: header shapes of the write path, the control-frame
// answers and the faults that end a connection.
#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/net/websocket.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/ws/conn.h"

namespace zelk::ws {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::ReadAll;
using net::testconn::WritesConn;

// The unsigned char matters: a plain char may be signed, and bytes from 0x80 up would then format
// as negative numbers.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// Builds one frame as a peer would send it. `first` is the header's first byte, so 0x02 is an
// unfinished binary frame and 0x89 a final ping; its reserved bits are not carried over.
// Frame(0x82, "one") gives 82 03 and the three letters. The body is masked when a key is given.
std::string Frame(uint8_t first, std::string_view payload, std::optional<uint32_t> mask = std::nullopt) {
  std::array<std::byte, kMaxFrameHeader> h;
  FrameHeader fh{.fin = (first & 0x80) != 0,
                 .opcode = uint8_t(first & 0x0F),
                 .masked = mask.has_value(),
                 .mask = mask.value_or(0),
                 .length = payload.size()};
  size_t n = EncodeFrameHeader(h, fh);
  std::string body(payload);
  if (mask) net::MaskWebSocket(*mask, std::as_writable_bytes(std::span(body)));
  return AsString(std::span(h).first(n)) + body;
}

// A connection over a scripted stream, on the running task's executor.
netio::Task<std::pair<std::shared_ptr<WebsocketConn>, std::shared_ptr<WritesConn>>> Over(
    Side side, std::deque<std::string> chunks) {
  // The stream is returned beside the connection so that a test can look at what the connection
  // wrote to it.
  auto raw = std::make_shared<WritesConn>(std::move(chunks));
  auto ws = std::make_shared<WebsocketConn>(raw, side, co_await boost::asio::this_coro::executor);
  co_return std::pair{ws, raw};
}

// The sizes sit at the borders of the length forms. With the 4-byte key the headers take 2+4,
// 2+2+4 and 2+8+4 bytes, and the second byte is the mask bit 0x80 joined with 125, 126 or 127.
TEST(WebsocketFrame, ClientWriteBufferHeaders) {
  struct Case {
    size_t payload;
    size_t header;
    uint8_t second;
  };
  for (auto c : {Case{125, 6, 0xFD}, Case{126, 8, 0xFE}, Case{65536, 14, 0xFF}}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [ws, raw] = co_await Over(Side::kClient, {});
      // The buffer has room for header and payload, and the reserved front lets the frame be built
      // around the payload. That is why exactly one write is expected below.
      auto b = buf::Buffer::New(c.payload + WebsocketConn::FrontHeadroom());
      CO_ASSERT_TRUE(b.Reserve(WebsocketConn::FrontHeadroom()));
      std::string payload(c.payload, 'x');
      b.Write(AsBytes(payload));
      CO_ASSERT_TRUE(co_await ws->WriteBuffer(std::move(b)));
      CO_ASSERT_EQ(raw->writes.size(), size_t{1});
      const auto& w = raw->writes[0];
      EXPECT_EQ(w.size(), c.header + c.payload);
      EXPECT_EQ(uint8_t(w[0]), 0x82);
      EXPECT_EQ(uint8_t(w[1]), c.second);
      // The payload is masked with the key in the header.
      std::string body = w.substr(c.header);
      // The key is rebuilt with its first byte lowest, as the header stores it. Masking is an XOR,
      // so applying the same key again gives the plain payload back.
      uint32_t key = 0;
      for (int i = 0; i < 4; ++i) key |= uint32_t(uint8_t(w[c.header - 4 + i])) << (8 * i);
      net::MaskWebSocket(key, std::as_writable_bytes(std::span(body)));
      EXPECT_EQ(body, payload);
    });
  }
}

TEST(WebsocketFrame, ServerWriteIsUnmaskedAndCopiesWithoutHeadroom) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto [ws, raw] = co_await Over(Side::kServer, {});
    CO_ASSERT_TRUE(co_await ws->Write(AsBytes("hello")));
    CO_ASSERT_TRUE(co_await ws->WriteBuffer(buf::Buffer::Copy(AsBytes("abc"))));
    CO_ASSERT_EQ(raw->writes.size(), size_t{2});
    // 82 is a final binary frame, and 05 is the length with the mask bit clear.
    EXPECT_EQ(Hex(raw->writes[0]), "8205" + Hex("hello"));
    EXPECT_EQ(Hex(raw->writes[1]), "8203" + Hex("abc"));
  });
}

TEST(WebsocketFrame, CloseSendsNormalClosure) {
  for (auto side : {Side::kClient, Side::kServer}) {
    // Declared outside the task so that the checks can run after it: the plain ASSERT macros use a
    // return statement, which a coroutine does not allow.
    std::shared_ptr<WritesConn> raw;
    testing::RunTask([&]() -> netio::Task<void> {
      auto [ws, r] = co_await Over(side, {});
      raw = r;
      EXPECT_TRUE(ws->Close());
      EXPECT_TRUE(ws->Close());  // once only
    });
    ASSERT_EQ(raw->writes.size(), 1u);
    EXPECT_TRUE(raw->closed);
    const auto& w = raw->writes[0];
    if (side == Side::kServer) {
      // 88 is a final close frame, 02 its length, and 03e8 is status 1000 in big-endian order. The
      // client's frame has the mask bit set, hence 82, and 4 key bytes before the status, 8 bytes
      // in all.
      EXPECT_EQ(Hex(w), "880203e8");
    } else {
      ASSERT_EQ(w.size(), 8u);
      EXPECT_EQ(Hex(w.substr(0, 2)), "8882");
      std::string body = w.substr(6);
      uint32_t key = 0;
      for (int i = 0; i < 4; ++i) key |= uint32_t(uint8_t(w[2 + i])) << (8 * i);
      net::MaskWebSocket(key, std::as_writable_bytes(std::span(body)));
      EXPECT_EQ(Hex(body), "03e8");
    }
  }
}

TEST(WebsocketFrame, ReadsDataAndAnswersControlFrames) {
  testing::RunTask([&]() -> netio::Task<void> {
    // A fragmented message around a ping, a pong, an unknown frame and a masked frame, cut
    // into chunks that split headers; then the peer's close.
    std::string stream = Frame(0x02, "frag-") + Frame(0x89, "png") + Frame(0x80, "ment") + Frame(0x8A, "") +
                         Frame(0x83, "dropped") + Frame(0x82, "masked", 0x11223344) + Frame(0x82, "") +
                         Frame(0x88, "\x03\xe9");
    std::deque<std::string> chunks;
    // Chunks of 3 bytes cut the masked frame's 6-byte header wherever it happens to start.
    for (size_t i = 0; i < stream.size(); i += 3) chunks.push_back(stream.substr(i, 3));
    auto [ws, raw] = co_await Over(Side::kServer, std::move(chunks));
    // The two fragments join across the ping. The frame with opcode 3 is skipped, and the empty
    // binary frame neither adds bytes nor ends the reading.
    EXPECT_EQ(co_await ReadAll(*ws), "frag-mentmasked");
    std::vector<std::byte> small(4);
    auto again = co_await ws->Read(small);
    CO_ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Kind(), ErrorKind::kEof);
    // Two answers are expected: a pong carrying the ping's payload, and a close echoing status
    // 03e9. The peer's pong gets none.
    CO_ASSERT_EQ(raw->writes.size(), size_t{2});
    EXPECT_EQ(Hex(raw->writes[0]), "8a03" + Hex("png"));
    EXPECT_EQ(Hex(raw->writes[1]), "880203e9");
  });
}

TEST(WebsocketFrame, CloseFramesAreAnswered) {
  struct Case {
    std::string payload, reply, error;
  };
  // The reply and the reported status are judged apart: 2000 (07d0) is answered with 03ea but
  // still reported as 2000, while an empty close gets an empty reply and is reported as 1005. The
  // reason "bye" is not echoed. Its literal is split off because a hex escape would otherwise take
  // the letter b as another digit.
  for (const auto& c : std::vector<Case>{
           {"", "", "websocket: closed: status = 1005"},
           {"\x03\xf4", "03f4", "websocket: closed: status = 1012"},  // registered, echoed
           {"\x0f\xa0"
            "bye",
            "0fa0", "websocket: closed: status = 4000"},
           {"\x03", "03ea", "websocket: closed: status = 1005"},      // a cut status
           {"\x03\xed", "03ea", "websocket: closed: status = 1005"},  // never sent on the wire
           {"\x07\xd0", "03ea", "websocket: closed: status = 2000"},  // unassigned
       }) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [ws, raw] = co_await Over(Side::kClient, {Frame(0x88, c.payload)});
      std::vector<std::byte> buf(16);
      auto r = co_await ws->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error) << Hex(c.payload);
      EXPECT_EQ(r.error().Kind(), ErrorKind::kEof);
      CO_ASSERT_EQ(raw->writes.size(), size_t{1});
      std::string w = raw->writes[0];
      std::string body = w.substr(6);
      uint32_t key = 0;
      for (int i = 0; i < 4; ++i) key |= uint32_t(uint8_t(w[2 + i])) << (8 * i);
      net::MaskWebSocket(key, std::as_writable_bytes(std::span(body)));
      EXPECT_EQ(Hex(body), c.reply) << Hex(c.payload);
    });
  }
}

TEST(WebsocketFrame, HostileStreamsEndTheConnection) {
  struct Case {
    std::string stream;
    std::string error;
  };
  // The second byte 0x7f announces eight length bytes; they are 0x80 and seven zeros, so bit 63 is
  // set.
  std::string huge = "\x82\x7f\x80" + std::string(7, '\0');  // a 64-bit length with the top bit
  std::string longPing = "\x89\x7e\x00\x7e" + std::string(126, 'p');
  std::vector<Case> cases = {
      {"\x82", "unexpected EOF"},          // cut inside a header
      {"\x82\x7e\x01", "unexpected EOF"},  // cut inside the extended length
      {"\x82\x05"
       "abc",
       "unexpected EOF"},                                    // cut inside the payload
      {huge, "websocket error: frame length out of range"},  // forged length
      {longPing, "websocket error: control frame payload too long"},
  };
  for (const auto& c : cases) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [ws, raw] = co_await Over(Side::kClient, {c.stream});
      std::vector<std::byte> buf(64);
      Result<size_t> r;
      // Reading goes on until it fails because payload can arrive before the fault: the frame
      // announcing 5 bytes has 3 to deliver first.
      do r = co_await ws->Read(buf);
      while (r);
      EXPECT_EQ(r.error().Message(), c.error) << Hex(c.stream);
      // The fault sticks: the next read reports it again without touching the stream.
      int reads = raw->reads;
      auto again = co_await ws->Read(buf);
      CO_ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), c.error);
      EXPECT_EQ(raw->reads, reads);
    });
  }
}

// The stream stops with a whole frame read and no new header begun, so the error is a plain EOF
// and not the "unexpected EOF" of a cut frame.
TEST(WebsocketFrame, CleanEndBetweenFramesIsEof) {
  testing::RunTask([&]() -> netio::Task<void> {
    auto [ws, raw] = co_await Over(Side::kClient, {Frame(0x82, "one")});
    EXPECT_EQ(co_await ReadAll(*ws), "one");
    std::vector<std::byte> small(4);
    auto r = co_await ws->Read(small);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "EOF");
  });
}

}  // namespace
}  // namespace zelk::ws
