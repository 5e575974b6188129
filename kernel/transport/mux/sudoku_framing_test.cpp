// The Sudoku framing against a raw peer that writes and reads frames by hand.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {
namespace {

using testing::RunTask;
constexpr auto kSudoku = Framing::kSudoku;

// Takes the length from the payload and applies no limit of its own. The types used throughout are
// 1 for open, 2 for data, 3 for close and 4 for reset.
std::vector<std::byte> SFrame(uint8_t type, uint32_t id, std::string_view payload) {
  std::vector<std::byte> out(kSudokuHeaderSize);
  EncodeHeader(kSudoku, {.type = type, .stream = id, .length = uint32_t(payload.size())}, out);
  auto p = std::as_bytes(std::span(payload.data(), payload.size()));
  out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct RawFrame {
  uint8_t type;
  uint32_t id;
  std::string payload;
};

// Reads exactly one frame, leaving the connection at the next header. A header that ParseHeader
// refuses returns its error before a payload is allocated, so the length used here is at most
// 262144.
netio::Task<Result<RawFrame>> ReadRaw(netio::Conn& c) {
  std::array<std::byte, kSudokuHeaderSize> h{};
  if (auto r = co_await netio::ReadFull(c, h); !r) co_return Fail(r.error());
  auto parsed = ParseHeader(kSudoku, h);
  if (!parsed) co_return Fail(parsed.error());
  std::string p(parsed->length, '\0');
  // Open, close and keep-alive frames may have no payload, and then there is nothing to wait for.
  if (!p.empty()) {
    if (auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(p.data(), p.size()))); !r) {
      co_return Fail(r.error());
    }
  }
  co_return RawFrame{parsed->type, parsed->stream, std::move(p)};
}

// The next frame that is not a keep-alive (an empty data frame of stream 0): a session with a
// short keep-alive interval may say it is alive before it answers, when its reader is slow to
// run.
netio::Task<Result<RawFrame>> ReadRawPastKeepAlives(netio::Conn& c) {
  for (;;) {
    auto f = co_await ReadRaw(c);
    // A failed read is returned too, so the loop ends when the connection does; testing !f first
    // also guards the accesses after it.
    if (!f || f->type != 2 || f->id != 0 || !f->payload.empty()) co_return f;
  }
}

TEST(SudokuFraming, HeaderLimits) {
  std::vector<std::byte> h(kSudokuHeaderSize);
  // The header is one type byte, a 4-byte stream id and a 4-byte length, both big-endian. Id 7
  // therefore ends in byte 4, and 262144 = 0x00040000 puts its 4 in byte 6.
  EncodeHeader(kSudoku, {.type = 2, .stream = 7, .length = 262144}, h);
  EXPECT_EQ(h[0], std::byte{2});
  EXPECT_EQ(h[4], std::byte{7});
  EXPECT_EQ(h[6], std::byte{4});  // 0x00040000
  EXPECT_TRUE(ParseHeader(kSudoku, h));
  // One byte over the limit. EncodeHeader writes it without complaint; the limit is enforced by
  // ParseHeader.
  EncodeHeader(kSudoku, {.type = 2, .stream = 7, .length = 262145}, h);
  EXPECT_EQ(ParseHeader(kSudoku, h).error().Message(), "invalid mux frame length: 262145");
  // The values just outside the valid range 1 to 4, and the largest a byte can hold.
  for (uint8_t t : {0, 5, 255}) {
    EncodeHeader(kSudoku, {.type = t, .stream = 1}, h);
    EXPECT_EQ(ParseHeader(kSudoku, h).error().Message(), fmt::format("unknown mux frame type: {}", t));
  }
}

TEST(SudokuFraming, ClientOpensWithPayloadAndCutsWrites) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto session = StartSudokuSession(a, Role::kClient, co_await boost::asio::this_coro::executor);
    const std::string target = "\x01\x7f\x00\x00\x01\x00\x50";
    // The payload travels inside the open frame itself, so the peer gets it without a separate
    // data frame.
    auto s1 = session->OpenWith(std::as_bytes(std::span(target.data(), target.size())));
    auto s2 = session->OpenWith({});
    CO_ASSERT_TRUE(s1 && s2);
    std::vector<std::byte> big(300000, std::byte{'z'});
    // The peer starts reading only after this returns, so all 300000 bytes must find room in the
    // session and the socket buffers.
    CO_ASSERT_TRUE(co_await (*s1)->Write(big));
    CO_ASSERT_TRUE((*s1)->CloseWrite());
    auto open1 = co_await ReadRaw(*b);
    auto open2 = co_await ReadRaw(*b);
    CO_ASSERT_TRUE(open1 && open2);
    EXPECT_EQ(open1->type, 1);
    EXPECT_EQ(open1->id, 1u);
    EXPECT_EQ(open1->payload, target);
    // Ids count up by one, 1 then 2, not by two as for the yamux client.
    EXPECT_EQ(open2->id, 2u);
    EXPECT_EQ(open2->payload, "");
    size_t got = 0;
    // Adds up sizes rather than counting frames, since only the upper bound of 131072 per frame is
    // fixed. Cut at that bound, 300000 bytes would be 131072 + 131072 + 37856. The close frame
    // must follow the last of them, or the sum would fall short.
    for (;;) {
      auto f = co_await ReadRaw(*b);
      CO_ASSERT_TRUE(f);
      if (f->type == 3) {
        EXPECT_EQ(f->id, 1u);
        break;
      }
      EXPECT_EQ(f->type, 2);
      EXPECT_LE(f->payload.size(), 131072u);
      got += f->payload.size();
    }
    EXPECT_EQ(got, 300000u);
    session->Close();
    (void)b->Close();
  });
}

TEST(SudokuFraming, ServerRefusalsAndResets) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto session = StartSudokuSession(a, Role::kServer, co_await boost::asio::this_coro::executor);
    std::vector<std::byte> script;
    auto add = [&](std::vector<std::byte> v) { script.insert(script.end(), v.begin(), v.end()); };
    // The whole script is sent in one write, and its order matters: stream 5 gets a duplicate open
    // between its first open and its data, and streams 6 and 7 are reset right after they open.
    add(SFrame(1, 0, ""));      // id 0
    // The payload of an open frame becomes the first bytes the accepted stream reads, ahead of any
    // data frame.
    add(SFrame(1, 5, "addr"));  // a stream
    add(SFrame(1, 5, ""));      // again
    add(SFrame(2, 5, "data"));
    add(SFrame(2, 0, ""));       // keep-alive
    add(SFrame(2, 99, "lost"));  // unknown stream: dropped
    add(SFrame(1, 6, ""));
    // Whitespace around a reset reason is trimmed. Nothing is left of this one, so the reader gets
    // the default "reset"; the next one, "\tword\n", becomes "word".
    add(SFrame(4, 6, " \t\r\n"));  // blank reason
    add(SFrame(1, 7, ""));
    add(SFrame(4, 7, "\tword\n"));
    CO_ASSERT_TRUE(co_await b->Write(script));
    auto s5 = co_await session->Accept();
    CO_ASSERT_TRUE(s5);
    std::array<std::byte, 8> buf{};
    // Four bytes from the open and four from the data frame. They arrive intact, so the refused
    // second open did not disturb the existing stream.
    CO_ASSERT_TRUE(co_await netio::ReadFull(**s5, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 8), "addrdata");
    // Streams 6 and 7 are still handed out by Accept, in the order they opened, even when the
    // reset has already arrived; the reason appears on Read.
    for (const char* want : {"reset", "word"}) {
      auto s = co_await session->Accept();
      CO_ASSERT_TRUE(s);
      auto r = co_await (*s)->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), want);
    }
    // The refusals, each a reset and a close frame.
    struct Want {
      uint8_t type;
      uint32_t id;
      const char* payload;
    } wants[] = {{4, 0, "invalid stream id"}, {3, 0, ""}, {4, 5, "stream already exists"}, {3, 5, ""}};
    // Replies come in the order of the offending frames, id 0 before id 5, and the reset always
    // precedes its close.
    for (const auto& w : wants) {
      auto f = co_await ReadRaw(*b);
      CO_ASSERT_TRUE(f);
      EXPECT_EQ(f->type, w.type);
      EXPECT_EQ(f->id, w.id);
      EXPECT_EQ(f->payload, w.payload);
    }
    EXPECT_FALSE(session->IsClosed());
    session->Close();
    (void)b->Close();
  });
}

TEST(SudokuFraming, OverflowResetsTheStreamAfterItsData) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto session = StartSudokuSession(a, Role::kServer, co_await boost::asio::this_coro::executor);
    CO_ASSERT_TRUE(co_await b->Write(SFrame(1, 1, "")));
    auto s = co_await session->Accept();
    CO_ASSERT_TRUE(s);
    const std::string chunk(262144, 'q');
    // The stream has been accepted but nobody reads it, so everything stays queued: 16 * 262144 =
    // 4194304 bytes, which still fits.
    for (int i = 0; i < 16; ++i) CO_ASSERT_TRUE(co_await b->Write(SFrame(2, 1, chunk)));  // exactly 4 MiB
    // A single byte beyond the 4 MiB is enough to trigger the reset.
    CO_ASSERT_TRUE(co_await b->Write(SFrame(2, 1, "!")));
    auto reset = co_await ReadRaw(*b);
    CO_ASSERT_TRUE(reset);
    EXPECT_EQ(reset->type, 4);
    EXPECT_EQ(reset->payload, "mux receive queue full");
    auto close = co_await ReadRaw(*b);
    CO_ASSERT_TRUE(close);
    EXPECT_EQ(close->type, 3);
    // The reset has already been sent, yet the queued 4 MiB must still be readable in full; the
    // error comes only on the Read after them.
    std::vector<std::byte> all(4 << 20);
    CO_ASSERT_TRUE(co_await netio::ReadFull(**s, all));
    std::array<std::byte, 4> more{};
    auto r = co_await (*s)->Read(more);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "mux receive queue full");
    session->Close();
    (void)b->Close();
  });
}

TEST(SudokuFraming, ClientRefusesOpensAndSendsKeepAlives) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // The 50 ms interval makes keep-alives appear quickly, which is why the replies below are read
    // with ReadRawPastKeepAlives.
    auto session =
        StartSudokuSession(a, Role::kClient, co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    // Only servers accept opens, so a client answers this one with a reset and a close.
    CO_ASSERT_TRUE(co_await b->Write(SFrame(1, 9, "")));
    auto reset = co_await ReadRawPastKeepAlives(*b);
    CO_ASSERT_TRUE(reset);
    EXPECT_EQ(reset->type, 4);
    EXPECT_EQ(reset->id, 9u);
    EXPECT_EQ(reset->payload, "unexpected open");
    auto close = co_await ReadRawPastKeepAlives(*b);
    CO_ASSERT_TRUE(close);
    EXPECT_EQ(close->type, 3);
    EXPECT_EQ(close->id, 9u);
    // Silence: an empty data frame of stream 0.
    auto keep = co_await ReadRaw(*b);
    CO_ASSERT_TRUE(keep);
    EXPECT_EQ(keep->type, 2);
    EXPECT_EQ(keep->id, 0u);
    EXPECT_EQ(keep->payload, "");
    // A peer's close frame: buffered data, then end of stream; this side still writes.
    auto s = session->OpenWith({});
    CO_ASSERT_TRUE(s);
    // This is the client's first stream, so the peer addresses it as 1. Its open frame is left
    // unread on the peer's side, as nothing more is read there.
    CO_ASSERT_TRUE(co_await b->Write(SFrame(2, 1, "tail")));
    CO_ASSERT_TRUE(co_await b->Write(SFrame(3, 1, "")));
    std::array<std::byte, 4> buf{};
    CO_ASSERT_TRUE(co_await netio::ReadFull(**s, buf));
    auto eof = co_await (*s)->Read(buf);
    // End of stream is reported as an error of kind kEof, not as a count of zero.
    CO_ASSERT_FALSE(eof);
    EXPECT_TRUE(eof.error().Is(ErrorKind::kEof));
    CO_ASSERT_TRUE(co_await (*s)->Write(std::as_bytes(std::span("ok", 2))));
    // A frame type the framing does not know ends the session: a waiting reader learns why.
    auto waiting = session->OpenWith({});
    CO_ASSERT_TRUE(waiting);
    // The frame names stream 1, yet the reader waiting on the second stream gets the error,
    // because the session fails as a whole.
    CO_ASSERT_TRUE(co_await b->Write(SFrame(5, 1, "")));
    auto r = co_await (*waiting)->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unknown mux frame type: 5");
    EXPECT_TRUE(session->IsClosed());
    (void)b->Close();
  });
}

// Streams have no windows: reading a long stream sends the peer nothing until its close.
TEST(SudokuFraming, ReadingALongStreamSendsNothingBack) {
  RunTask([&]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto session = StartSudokuSession(a, Role::kClient, co_await boost::asio::this_coro::executor);
    auto s1 = session->OpenWith({});
    CO_ASSERT_TRUE(s1);
    // Takes the open frame off the wire, so the next frame the peer reads is the first one caused
    // by reading or closing.
    auto open = co_await ReadRaw(*b);
    CO_ASSERT_TRUE(open);
    EXPECT_EQ(open->type, 1);
    const std::string chunk(100000, 'd');
    // 5 * 100000 = 500000 bytes, more than yamux's initial window of 262144; a protocol with
    // windows would have to send updates to get this far.
    for (int i = 0; i < 5; ++i) CO_ASSERT_TRUE(co_await b->Write(SFrame(2, 1, chunk)));
    CO_ASSERT_TRUE(co_await b->Write(SFrame(3, 1, "")));
    std::string got(500000, '\0');
    CO_ASSERT_TRUE(co_await netio::ReadFull(**s1, std::as_writable_bytes(std::span(got.data(), got.size()))));
    EXPECT_EQ(got, std::string(500000, 'd'));
    CO_ASSERT_TRUE((*s1)->Close());
    auto next = co_await ReadRaw(*b);
    CO_ASSERT_TRUE(next);
    // Anything sent while the stream was being read would arrive ahead of this close frame and
    // fail the check.
    EXPECT_EQ(next->type, 3);
    EXPECT_EQ(next->id, 1u);
    session->Close();
  });
}

}  // namespace
}  // namespace zelk::mux
