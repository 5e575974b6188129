// smux with settings: the checks of the settings, keep-alive, and version 2's stream windows,
// against a raw peer on the other end of a loopback TCP pair.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/mux/session.h"

namespace zelk::mux {
namespace {

// The length field is taken from the payload, so these frames are always consistent. The same
// function builds what the peer sends and what the tests expect to receive.
std::vector<std::byte> SmuxFrame(uint8_t version, uint8_t cmd, uint32_t id, std::vector<std::byte> payload = {}) {
  std::vector<std::byte> out(kSmuxHeaderSize);
  EncodeHeader(Framing::kSmux, {.type = cmd, .stream = id, .length = uint32_t(payload.size())}, out, version);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A baseline that passes verification; the fields not set here keep their defaults. The timeout
// must exceed the interval, so a test that changes one of them has to keep that relation.
SmuxSettings Valid() {
  SmuxSettings s;
  s.keep_alive_interval = std::chrono::seconds(10);
  s.keep_alive_timeout = std::chrono::seconds(30);
  return s;
}

// Each case breaks one field of a fresh valid baseline, so the message can only come from the
// check for that field.
TEST(SmuxSettings, Checks) {
  struct Case {
    const char* what;
    std::function<void(SmuxSettings&)> edit;
    std::string error;
  };
  // Several values sit right at a limit: 65536 is one more than smux's 16-bit length field can
  // express, and receive_buffer + 1 is the smallest stream buffer that is too large. The 5 s
  // timeout is short of the baseline's 10 s interval.
  std::vector<Case> cases = {
      {"version 3", [](SmuxSettings& s) { s.version = 3; }, "unsupported protocol version"},
      {"version 0", [](SmuxSettings& s) { s.version = 0; }, "unsupported protocol version"},
      {"no keep-alive", [](SmuxSettings& s) { s.keep_alive_interval = {}; }, "keep-alive interval must be positive"},
      {"short timeout", [](SmuxSettings& s) { s.keep_alive_timeout = std::chrono::seconds(5); },
       "keep-alive timeout must be larger than keep-alive interval"},
      {"frame 0", [](SmuxSettings& s) { s.max_frame = 0; }, "max frame size must be positive"},
      {"frame 65536", [](SmuxSettings& s) { s.max_frame = 65536; }, "max frame size must not be larger than 65535"},
      {"buffer 0", [](SmuxSettings& s) { s.receive_buffer = 0; }, "max receive buffer must be positive"},
      {"stream 0", [](SmuxSettings& s) { s.stream_buffer = 0; }, "max stream buffer must be positive"},
      {"stream above session", [](SmuxSettings& s) { s.stream_buffer = s.receive_buffer + 1; },
       "max stream buffer must not be larger than max receive buffer"},
  };
  // Without this, a baseline that was itself refused could be mistaken for the effect of an edit.
  EXPECT_TRUE(VerifySmuxSettings(Valid()).has_value());
  for (auto& c : cases) {
    auto s = Valid();
    c.edit(s);
    auto r = VerifySmuxSettings(s);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().Message(), c.error) << c.what;
  }
}

// A NOP goes out every interval; a peer silent for the timeout ends the session.
TEST(SmuxSettings, KeepAlive) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto settings = Valid();
    settings.keep_alive_interval = std::chrono::milliseconds(50);
    // Six intervals long, so the first NOP, due after about 50 ms, is read well before the session
    // gives up.
    settings.keep_alive_timeout = std::chrono::milliseconds(300);
    auto ex = co_await boost::asio::this_coro::executor;
    auto session = StartSmuxSession(a, Role::kClient, ex, settings);
    std::vector<std::byte> nop(kSmuxHeaderSize);
    CO_ASSERT_TRUE((co_await netio::ReadFull(*b, nop)).has_value());
    // A NOP is a bare header: stream 0, length 0, and version 1 because the settings leave the
    // version at its default.
    EXPECT_EQ(nop, SmuxFrame(1, smux::kNop, 0));
    // The peer has written nothing and never does, so the timeout is what ends this wait.
    auto accepted = co_await session->Accept();  // a client accepts nothing: waits for the end
    EXPECT_FALSE(accepted.has_value());
    EXPECT_TRUE(session->IsClosed());
    CO_ASSERT_TRUE(session->Err().has_value());
    EXPECT_EQ(session->Err()->Message(), "smux: keep-alive timeout");
    (void)b->Close();
  });
}

// Version 2: the reader announces what it read (at once after the first read), and a writer
// waits while the peer's window is used up.
TEST(SmuxSettings, Version2Windows) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // Valid's 10 s keep-alive interval matters here: the peer compares raw frames in order, and a
    // NOP among them would break the comparison.
    auto settings = Valid();
    settings.version = smux::kVersion2;
    settings.stream_buffer = 4096;
    auto ex = co_await boost::asio::this_coro::executor;
    auto session = StartSmuxSession(a, Role::kServer, ex, settings);
    // SYN, data and window update go out in one write. The SYN has to come first, since it creates
    // the stream that the other two refer to.
    auto in = SmuxFrame(2, smux::kSyn, 3);
    auto push = SmuxFrame(2, smux::kPsh, 3, std::vector<std::byte>(100, std::byte{'p'}));
    in.insert(in.end(), push.begin(), push.end());
    // The peer closes its window for this stream: nothing may be written until it opens.
    std::vector<std::byte> closed(8, std::byte{0});
    // An update carries two little-endian 32-bit numbers, the bytes consumed so far and the window
    // size. Eight zeros mean nothing consumed and a window of 0.
    auto upd = SmuxFrame(2, smux::kUpd, 3, closed);
    in.insert(in.end(), upd.begin(), upd.end());
    CO_ASSERT_TRUE((co_await b->Write(in)).has_value());
    auto s = co_await session->Accept();
    CO_ASSERT_TRUE(s.has_value());
    std::vector<std::byte> got(100);
    CO_ASSERT_TRUE((co_await netio::ReadFull(**s, got)).has_value());
    std::vector<std::byte> want_upd(8);
    // Consumed is 100, the payload just read. The window is stream_buffer: 4096 is 0x1000, stored
    // as 00 10 00 00, so byte 5 holds 0x10.
    want_upd[0] = std::byte{100};
    want_upd[5] = std::byte{0x10};  // 4096
    std::vector<std::byte> frame(kSmuxHeaderSize + 8);
    CO_ASSERT_TRUE((co_await netio::ReadFull(*b, frame)).has_value());
    EXPECT_EQ(frame, SmuxFrame(2, smux::kUpd, 3, want_upd));

    (void)(*s)->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(200));
    // With a window of 0 even ten bytes may not leave, so this write can end only through its 200
    // ms deadline.
    auto blocked = co_await (*s)->Write(std::vector<std::byte>(10, std::byte{'w'}));
    CO_ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().Is(ErrorKind::kTimeout));
    std::vector<std::byte> open(8, std::byte{0});
    open[4] = std::byte{0x00};
    // Bytes 4 to 7 are 00 01 00 00, which is 0x100 = 256, room enough for the ten bytes.
    open[5] = std::byte{0x01};  // window 256
    CO_ASSERT_TRUE((co_await b->Write(SmuxFrame(2, smux::kUpd, 3, open))).has_value());
    // The old deadline has already passed, so a new one is set before writing. The stream is a
    // by-value parameter, which keeps it alive in the coroutine's frame.
    co_await [](netio::ConnPtr c) -> netio::Task<void> {
      (void)c->SetWriteDeadline(Clock::now() + std::chrono::seconds(5));
      EXPECT_TRUE((co_await c->Write(std::vector<std::byte>(10, std::byte{'w'}))).has_value());
    }(*s);
    std::vector<std::byte> data(kSmuxHeaderSize + 10);
    CO_ASSERT_TRUE((co_await netio::ReadFull(*b, data)).has_value());
    // This is the next frame after the update, which also shows that the write that timed out left
    // nothing on the wire.
    EXPECT_EQ(data, SmuxFrame(2, smux::kPsh, 3, std::vector<std::byte>(10, std::byte{'w'})));
    session->Close();
    (void)b->Close();
  });
}

}  // namespace
}  // namespace zelk::mux
