// The Vision layer over a scripted outer layer: what it reads (frames, padding, the switch to
// the raw transport with the layer's held bytes first) and what it writes (commands, the user
// id, the switch to direct writes).
#include "kernel/transport/vless/vision/conn.h"

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"
#include "kernel/transport/vless/vision/test_layer.h"

namespace zelk::vision {
namespace {

using net::testconn::AsString;

utils::UUID TestID() { return *utils::UUID::FromString("b831381d-6324-4d53-ad4f-8cda48b30811"); }
std::string IdText(const utils::UUID& id) { return std::string(reinterpret_cast<const char*>(id.Bytes().data()), 16); }

using visiontest::FakeLayer;

// Builds one frame by hand, independently of the code under test. Frame(0, "xyz", 4) is 12 bytes:
// 00 00 03 00 04, the content and four 'P'. With with_id the 16 id bytes come first, as the first
// frame of a direction needs.
std::string Frame(uint8_t command, std::string_view content, size_t padding, bool with_id = false) {
  std::string f = with_id ? IdText(TestID()) : "";
  f.push_back(char(command));
  f.push_back(char(content.size() >> 8));
  f.push_back(char(content.size() & 0xFF));
  f.push_back(char(padding >> 8));
  f.push_back(char(padding & 0xFF));
  f += content;
  f += std::string(padding, 'P');
  return f;
}

std::span<const std::byte> B(std::string_view s) { return std::as_bytes(std::span(s)); }

// Never asks for more than is still missing, so bytes after the nth stay for the next call. A read
// error is added to the text as "<message>", which makes the comparison fail and shows the cause.
netio::Task<std::string> ReadN(netio::Conn& c, size_t n) {
  std::string out;
  std::array<std::byte, 64> b;
  while (out.size() < n) {
    auto r = co_await c.Read(std::span(b).first(std::min(b.size(), n - out.size())));
    if (!r) co_return out + "<" + r.error().Message() + ">";
    out += AsString(std::span(b).first(*r));
  }
  co_return out;
}

TEST(VisionConn, NeedsASecureLayerOfTLS13) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // A bare TCP connection offers no security layer anywhere in its chain.
    auto plain = NewConn(a, a, TestID());
    CO_ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Message(), R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)");
    // 0x0303 is TLS 1.2, which the version check refuses.
    auto tls12 = std::make_shared<FakeLayer>(std::deque<std::string>{}, a, 0x0303);
    auto old = NewConn(tls12, tls12, TestID());
    CO_ASSERT_FALSE(old);
    EXPECT_EQ(old.error().Message(), "XTLS Vision based on TLS 1.3 outer connection");
    auto records = std::make_shared<FakeLayer>(std::deque<std::string>{}, a, 0);  // not TLS: not checked
    EXPECT_TRUE(NewConn(records, records, TestID()));
  });
}

TEST(VisionConn, ReadsContentAndSkipsPadding) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    // Only the first frame carries the id. The last entry has no header at all and is readable
    // only if command 1 ended the framing.
    auto layer = std::make_shared<FakeLayer>(
        std::deque<std::string>{Frame(0, "ab", 1, true), Frame(0, "xyz", 4), Frame(1, "qq", 2), "after"}, a);
    auto v = *NewConn(layer, layer, TestID());
    EXPECT_EQ(co_await ReadN(*v, 2), "ab");
    EXPECT_EQ(co_await ReadN(*v, 3), "xyz");
    EXPECT_EQ(co_await ReadN(*v, 2), "qq");
    // Still framed at this point: "qq" has been delivered, but its padding and command 1 are
    // handled by the next read.
    EXPECT_TRUE(v->ReaderPossiblyReplaceable());
    EXPECT_EQ(co_await ReadN(*v, 5), "after");  // framing ended with command 1
    EXPECT_FALSE(v->ReaderPossiblyReplaceable());
    // After command 1 the data still runs inside the VLESS stream, so nobody may read the raw
    // transport instead.
    EXPECT_FALSE(v->ReaderReplaceable());
  });
}

TEST(VisionConn, HostileFramesEndTheConnection) {
  struct Case {
    std::string script;
    std::string error;
  };
  auto forged = IdText(*utils::UUID::FromString("00000000-0000-0000-0000-0000000000ff"));
  // The forged id is followed by a full 5-byte header, so ReadHeader gets its 21 bytes and fails
  // on the id, not on a short read. The last script is a 24-byte frame cut to 10, which ends
  // inside the header.
  for (const auto& c : {Case{forged + Frame(0, "", 0).substr(0),
                             "XTLS Vision server responded unknown UUID: "
                             "00000000-0000-0000-0000-0000000000ff"},
                        Case{Frame(7, "x", 0, true), "XTLS Vision read unknown command: 7"},
                        Case{Frame(0, "abc", 0, true).substr(0, 10), "unexpected EOF"}}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      auto layer = std::make_shared<FakeLayer>(std::deque<std::string>{c.script}, a);
      auto v = *NewConn(layer, layer, TestID());
      std::array<std::byte, 16> buf;
      netio::Conn& conn = *v;
      auto r = co_await conn.Read(buf);
      if (c.error == "XTLS Vision read unknown command: 7") {
        CO_ASSERT_TRUE(r);  // the frame's content is delivered first
        r = co_await conn.Read(buf);
      }
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    });
  }
}

TEST(VisionConn, DirectReadTakesTheLayersBytesFirst) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto layer = std::make_shared<FakeLayer>(std::deque<std::string>{Frame(2, "abc", 3, true)}, a);
    // These stand for bytes the outer layer took from the transport before the switch: input
    // already decrypted, raw_input still unopened.
    layer->input = "DEF";
    layer->raw_input = "GHI";
    auto v = *NewConn(layer, layer, TestID());
    // Written at the far end of the pair, so these bytes arrive on the raw connection a.
    CO_ASSERT_TRUE(co_await b->Write(B("JKL")));
    // The text shows the required order: frame content, decrypted bytes, unopened bytes, then the
    // transport. The three padding bytes must not appear.
    EXPECT_EQ(co_await ReadN(*v, 12), "abcDEFGHIJKL");
    // True only because both stores were emptied and reader_ moved to a.
    EXPECT_TRUE(v->ReaderReplaceable());
    EXPECT_EQ(v->Upstream(), a);
  });
}

TEST(VisionConn, PlainTrafficEndsFramingWithCommandOne) {
  testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await testing::TcpPair();
    auto layer = std::make_shared<FakeLayer>(std::deque<std::string>{}, a);
    auto v = *NewConn(layer, layer, TestID());
    EXPECT_TRUE(v->NeedHandshake());
    EXPECT_EQ(v->FrontHeadroom(), kHeaderLen);
    CO_ASSERT_TRUE(co_await v->Write({}));  // the user id alone, with TLS-sized padding
    EXPECT_FALSE(v->NeedHandshake());
    std::vector<uint8_t> commands;
    // Each "hello" uses up one packet of the inspection. The limit of 8 stops the loop if the
    // framing never ends; the commands are compared below.
    for (int i = 0; i < 8 && v->WriterPossiblyReplaceable(); ++i) CO_ASSERT_TRUE(co_await v->Write(B("hello")));
    CO_ASSERT_TRUE(co_await v->Write(B("plain")));
    auto& w = layer->writes;
    CO_ASSERT_TRUE(w.size() >= 3);
    EXPECT_EQ(w[0].substr(0, 16), IdText(TestID()));
    // Offsets 19 and 20 hold the padding length, behind the id (16), the command (1) and the
    // content length (2).
    size_t pad = size_t(uint8_t(w[0][19])) << 8 | uint8_t(w[0][20]);
    EXPECT_GE(pad, 900u);
    EXPECT_EQ(w[0].size(), kHeaderLen + pad);
    // Leaves out the first write, which starts with the id, and the last, which has no frame. In
    // between, byte 0 is the command.
    for (size_t i = 1; i + 1 < w.size(); ++i) commands.push_back(uint8_t(w[i][0]));
    // Framed with command 0 while more than one packet is left to inspect, then command 1.
    std::vector<uint8_t> want(commands.size() - 1, CommandPaddingContinue);
    want.push_back(CommandPaddingEnd);
    EXPECT_EQ(commands, want);
    // The exact text shows that nothing was put around it once framing ended.
    EXPECT_EQ(w.back(), "plain");
    // Command 1 leaves the writer on the VLESS stream.
    EXPECT_FALSE(v->WriterReplaceable());
  });
}

// The inner ServerHello (as Vision's server side writes it), then the first application
// record: direct with an allowed suite, command 1 without.
TEST(VisionConn, InnerTLS13GoesDirectWithAnAllowedSuite) {
  // 0x1301 is TLS_AES_128_GCM_SHA256, which allows the switch; 0x1305 is TLS_AES_128_CCM_8_SHA256,
  // which does not.
  for (uint16_t suite : {0x1301, 0x1305}) {
    testing::RunTask([&]() -> netio::Task<void> {
      auto [a, b] = co_await testing::TcpPair();
      auto layer = std::make_shared<FakeLayer>(std::deque<std::string>{}, a);
      auto v = *NewConn(layer, layer, TestID());
      std::string hello = "\x16\x03\x03";
      // A ServerHello of 82 bytes: its 4-byte handshake header and the 0x4E (78) bytes that header
      // announces. After the random come a 32-byte session id, the suite and the compression byte.
      // The one extension, 0x002B (supported_versions), names 0x0304 and so makes this TLS 1.3.
      std::string body = std::string("\x02\x00\x00\x4E\x03\x03", 6) + std::string(32, 'R') + '\x20' +
                         std::string(32, 'S') + char(suite >> 8) + char(suite & 0xFF) + '\0' +
                         std::string("\x00\x06\x00\x2B\x00\x02\x03\x04", 8);
      // The record length counts the body without the 5-byte record header: 82 is 0x00 0x52.
      hello += char(body.size() >> 8);
      hello += char(body.size() & 0xFF);
      hello += body;
      CO_ASSERT_TRUE(co_await v->Write(B(hello)));
      EXPECT_TRUE(v->Traffic().enable_xtls == (suite == 0x1301));
      // The length 9 is given because the text contains a zero byte, which would otherwise end it.
      // Nine bytes also pass the minimum of IsApplicationData.
      std::string record(
          "\x17\x03\x03\x00\x04"
          "data",
          9);
      CO_ASSERT_TRUE(co_await v->Write(B(record)));
      CO_ASSERT_TRUE(co_await v->Write(B("next")));
      auto& w = layer->writes;
      CO_ASSERT_TRUE(w.size() >= 2);
      // The id went out with the hello, so the second write starts directly with the command.
      EXPECT_EQ(uint8_t(w[1][0]), suite == 0x1301 ? CommandPaddingDirect : CommandPaddingEnd);
      // The record itself is still framed and sent through the layer; only what follows it goes
      // another way.
      EXPECT_EQ(w[1].substr(kShortHeaderLen, record.size()), record);
      if (suite == 0x1301) {
        EXPECT_TRUE(v->WriterReplaceable());
        EXPECT_EQ(v->Upstream(), a);
        // No third write reached the layer, so "next" took the raw path.
        EXPECT_EQ(w.size(), 2u);
        EXPECT_EQ(co_await ReadN(*b, 4), "next");  // straight onto the raw transport
      } else {
        EXPECT_FALSE(v->WriterReplaceable());
        // Without direct mode "next" passes through the layer, but with no frame around it.
        EXPECT_EQ(w.back(), "next");
      }
    });
  }
}

}  // namespace
}  // namespace zelk::vision
