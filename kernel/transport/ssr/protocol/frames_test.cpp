// Frame layouts checked byte by byte, and what hostile input does to a reader.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/ssr/protocol/plugins.h"

namespace zelk::ssr::protocol {
namespace {

using net::testconn::AsBytes;
using net::testconn::AsString;
using net::testconn::WritesConn;

const Bytes kKey = shadowsocks::core::Kdf("password", 16);
std::string Target() { return std::string("\x01\x7f\x00\x00\x01\x00\x50", 7); }

struct Wire {
  std::shared_ptr<WritesConn> wire = std::make_shared<WritesConn>();
  netio::ConnPtr conn;
};

Wire Client(const std::string& name, int overhead = 0, Bytes iv = Bytes(16, std::byte{7})) {
  Base b{.key = kKey, .overhead = overhead, .param = ""};
  Wire w;
  w.conn = (*PickProtocol(name, b))->StreamConn(w.wire, std::move(iv));
  return w;
}
Wire Server(const std::string& name, int overhead = 0, Bytes iv = Bytes(16, std::byte{7})) {
  Base b{.key = kKey, .overhead = overhead, .param = ""};
  Wire w;
  w.conn = (*PickServerProtocol(name, b))->StreamConn(w.wire, std::move(iv));
  return w;
}

// Writes each text and returns the socket writes they produced.
std::vector<std::string> WriteAll(Wire& w, const std::vector<std::string>& texts) {
  testing::RunTask([&]() -> netio::Task<void> {
    for (auto& t : texts) CO_ASSERT_TRUE(co_await w.conn->Write(AsBytes(t)));
  });
  return w.wire->writes;
}

size_t Be16(const std::string& s, size_t at) { return size_t(uint8_t(s[at])) << 8 | uint8_t(s[at + 1]); }
size_t Le16(const std::string& s, size_t at) { return size_t(uint8_t(s[at])) | size_t(uint8_t(s[at + 1])) << 8; }

std::string Mac(const tools::Bytes& mac, size_t n) { return AsString(View(mac).first(n)); }

TEST(SSRFrames, SHA1V4Layout) {
  auto c = Client("auth_sha1_v4");
  std::string big(1201, 'b');
  auto writes = WriteAll(c, {Target() + std::string(20000, 'a'), big});
  ASSERT_EQ(writes.size(), 2u);
  // First write: the authenticated frame, then 8100, 8100 and the rest.
  auto& w = writes[0];
  size_t t = Be16(w, 0);
  Bytes check(2);
  tools::PutBE16(check.data(), uint32_t(t));
  tools::AppendText(check, "auth_sha1_v4");
  tools::Append(check, kKey);
  EXPECT_EQ(tools::LE32(reinterpret_cast<const std::byte*>(w.data()) + 2), tools::CRC32(check));
  size_t section = uint8_t(w[6]) == 0xFF ? Be16(w, 7) : uint8_t(w[6]);
  size_t data = t - 6 - section - 12 - 10;
  EXPECT_GE(data, 7u);
  EXPECT_LE(data, 38u);
  Bytes hk(16, std::byte{7});
  tools::Append(hk, kKey);
  EXPECT_EQ(w.substr(t - 10, 10), Mac(tools::HmacSHA1(hk, AsBytes(w.substr(0, t - 10))), 10));
  std::vector<size_t> sizes;
  size_t at = t;
  while (at < w.size()) {
    size_t ft = Be16(w, at);
    size_t fs = uint8_t(w[at + 4]) == 0xFF ? Be16(w, at + 5) : uint8_t(w[at + 4]);
    sizes.push_back(ft - 4 - fs - 4);
    at += ft;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{8100, 8100, 20007 - data - 16200}));
  // 1201 bytes: no random data, T = 1210, section byte 01, CRC of the length, Adler-32 last.
  auto& f = writes[1];
  ASSERT_EQ(f.size(), 1210u);
  EXPECT_EQ(Be16(f, 0), 1210u);
  EXPECT_EQ(Le16(f, 2), tools::CRC32(AsBytes(f.substr(0, 2))) & 0xFFFF);
  EXPECT_EQ(f[4], '\x01');
  EXPECT_EQ(f.substr(5, 1201), big);
  EXPECT_EQ(tools::LE32(reinterpret_cast<const std::byte*>(f.data()) + 1206),
            tools::Adler32(AsBytes(f.substr(0, 1206))));
}

TEST(SSRFrames, AES128Layout) {
  auto c = Client("auth_aes128_md5", 9);
  auto writes = WriteAll(c, {Target(), std::string(1451, 'x'), std::string(32759, 'y')});
  ASSERT_EQ(writes.size(), 3u);
  // 31 bytes of header, up to 1023 random bytes, the 7 bytes of target, the MAC.
  EXPECT_GE(writes[0].size(), 42u);
  EXPECT_LE(writes[0].size(), 42u + 1023);
  // 1451 bytes: v = 0, no random data; frame 1 of the connection.
  auto& f = writes[1];
  ASSERT_EQ(f.size(), 1460u);
  EXPECT_EQ(Le16(f, 0), 1460u);
  auto fk = kKey;
  tools::PutLE32(tools::Grow(fk, 4), 1);
  EXPECT_EQ(f.substr(2, 2), Mac(tools::HmacMD5(fk, AsBytes(f.substr(0, 2))), 2));
  EXPECT_EQ(f[4], '\x01');
  EXPECT_EQ(f.substr(1456), Mac(tools::HmacMD5(fk, AsBytes(f.substr(0, 1456))), 4));
  // A write of 32768 - overhead bytes or more: no frame gets random data.
  auto& g = writes[2];
  size_t at = 0, frames = 0;
  while (at < g.size()) {
    EXPECT_EQ(g[at + 4], '\x01');
    at += Le16(g, at);
    ++frames;
  }
  EXPECT_EQ(at, g.size());
  EXPECT_EQ(frames, 5u);  // 4 x 8100 + 359
}

TEST(SSRFrames, ChainALengths) {
  auto c = Client("auth_chain_a");
  auto writes = WriteAll(c, {Target(), std::string(1441, 'x'), std::string(1440, 'y')});
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].size(), 2u + 1441 + 2);  // no random data past 1440
  EXPECT_GE(writes[2].size(), 2u + 1440 + 2);
  EXPECT_LT(writes[2].size(), 2u + 30 + 1440 + 2 + 1);
}

TEST(SSRFrames, ChainBFramesLandOnListSizes) {
  auto sizes = InitDataSize(kKey);
  auto again = InitDataSize(kKey);
  EXPECT_EQ(sizes.list1, again.list1);
  EXPECT_EQ(sizes.list2, again.list2);
  EXPECT_GE(sizes.list1.size(), 4u);
  EXPECT_LE(sizes.list1.size(), 11u);
  EXPECT_GE(sizes.list2.size(), 8u);
  EXPECT_LE(sizes.list2.size(), 23u);
  EXPECT_TRUE(std::is_sorted(sizes.list1.begin(), sizes.list1.end()));
  for (auto v : sizes.list2) EXPECT_LT(v, 1440u);
  // With overhead 4 a 100-byte payload whose draw lands in a list makes a frame of exactly
  // that entry's size; most draws land.
  std::set<uint64_t> entries(sizes.list1.begin(), sizes.list1.end());
  entries.insert(sizes.list2.begin(), sizes.list2.end());
  int on_list = 0;
  for (int i = 0; i < 40; ++i) {
    auto c = Client("auth_chain_b");
    auto writes = WriteAll(c, {Target(), std::string(100, 'p')});
    on_list += entries.count(writes[1].size()) > 0;
  }
  EXPECT_GT(on_list, 20);
  auto c = Client("auth_chain_b");
  EXPECT_EQ(WriteAll(c, {Target(), std::string(1440, 'x')})[1].size(), 1444u);
}

// The server's answers to a client, one socket write each, as the client's wire receives them.
std::vector<std::string> ServerAnswers(const std::string& name, Wire& client, const std::vector<std::string>& texts) {
  WriteAll(client, {Target()});
  auto s = Server(name, 0);
  s.wire->chunks = {client.wire->written};
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100);
    CO_ASSERT_TRUE(co_await s.conn->Read(b));
  });
  return WriteAll(s, texts);
}

std::vector<std::string> ReadChunks(Wire& c, std::deque<std::string> chunks, size_t reads) {
  c.wire->chunks = std::move(chunks);
  std::vector<std::string> out;
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(20000);
    for (size_t i = 0; i < reads; ++i) {
      auto r = co_await c.conn->Read(b);
      out.push_back(r ? AsString(std::span(b).first(*r)) : "!" + r.error().Message());
    }
  });
  return out;
}

TEST(SSRFrames, HostileServerFrames) {
  using Frames = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<Frames(Frames)> corrupt;  // of the server's frames "one" and "later"
    std::function<Frames(const Frames& clean)> want;
  };
  auto flip = [](size_t (*at)(const std::string&), uint8_t mask) {
    return [at, mask](Frames f) {
      f[0][at(f[0])] = char(f[0][at(f[0])] ^ mask);
      return f;
    };
  };
  auto length_check = +[](const std::string&) -> size_t { return 2; };
  auto last = +[](const std::string& f) -> size_t { return f.size() - 1; };
  auto length = +[](const std::string&) -> size_t { return 1; };
  std::vector<Case> cases = {
      // A wrong length check drops what is buffered and goes on framing (the counter of
      // auth_aes128 did not move, so its next frame fails the same way).
      {"auth_sha1_v4", flip(length_check, 1),
       [](const Frames&) {
         return Frames{"!auth_sha1_v4 decode data wrong crc32", "later"};
       }},
      {"auth_aes128_md5", flip(length_check, 1),
       [](const Frames&) {
         return Frames{"!auth_aes128 decode data wrong mac", "!auth_aes128 decode data wrong mac"};
       }},
      // A bad checksum or length switches to raw mode: the next bytes arrive unchecked.
      {"auth_sha1_v4", flip(last, 1),
       [](const Frames& f) {
         return Frames{"!auth_sha1_v4 decode data wrong adler32", f[1]};
       }},
      {"auth_sha1_v4",
       [](Frames f) {
         f[0][0] = char(0x20);  // a length of 8192 or more under a valid check
         auto crc = tools::CRC32(AsBytes(f[0].substr(0, 2)));
         f[0][2] = char(crc & 0xFF);
         f[0][3] = char((crc >> 8) & 0xFF);
         return f;
       },
       [](const Frames& f) {
         return Frames{"!auth_sha1_v4 decode data wrong length", f[1]};
       }},
      {"auth_aes128_sha1", flip(last, 1),
       [](const Frames& f) {
         return Frames{"!auth_aes128 decode data wrong checksum", f[1]};
       }},
      {"auth_chain_a", flip(last, 1),
       [](const Frames& f) {
         return Frames{"!auth_chain decode data wrong checksum", f[1]};
       }},
      {"auth_chain_b", flip(length, 0x40),
       [](const Frames& f) {
         return Frames{"!auth_chain decode data wrong length", f[1]};
       }},
      // Truncated: the stream ends inside the frame.
      {"auth_aes128_md5", [](Frames f) { return Frames{f[0].substr(0, f[0].size() - 1)}; },
       [](const Frames&) { return Frames{"!EOF"}; }},
  };
  for (auto& tc : cases) {
    auto c = Client(tc.name);
    auto clean = ServerAnswers(tc.name, c, {"one", "later"});
    ASSERT_EQ(clean.size(), 2u);
    auto bad = tc.corrupt(clean);
    auto want = tc.want(clean);
    SCOPED_TRACE(tc.name + " " + want[0]);
    EXPECT_EQ(ReadChunks(c, std::deque<std::string>(bad.begin(), bad.end()), want.size()), want);
  }
}

// A frame whose random-data section claims more than the frame holds is refused without a read
// past it.
TEST(SSRFrames, SectionBeyondTheFrame) {
  std::string f(12, 'x');
  f[0] = 0;
  f[1] = 12;
  f[4] = char(0xFF);
  f[5] = 0;
  f[6] = 100;
  auto crc = tools::CRC32(AsBytes(f.substr(0, 2)));
  f[2] = char(crc & 0xFF);
  f[3] = char((crc >> 8) & 0xFF);
  auto adler = tools::Adler32(AsBytes(f.substr(0, 8)));
  for (int i = 0; i < 4; ++i) f[8 + size_t(i)] = char(adler >> (8 * i));
  auto c = Client("auth_sha1_v4");
  WriteAll(c, {Target()});
  EXPECT_EQ(ReadChunks(c, {f}, 1), std::vector<std::string>{"!auth_sha1_v4 decode data wrong length"});
}

TEST(SSRFrames, Datagrams) {
  Base cb{.key = kKey, .overhead = 0, .param = "7:pw"};
  Base sb = cb;
  for (std::string name : {"auth_aes128_md5", "auth_chain_a", "auth_chain_b"}) {
    SCOPED_TRACE(name);
    auto client = *PickProtocol(name, cb);
    auto server = *PickServerProtocol(name, sb);
    Bytes up;
    ASSERT_TRUE(client->EncodePacket(up, AsBytes(Target() + "query")));
    auto got = server->DecodePacket(up);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(AsString(*got), Target() + "query");
    Bytes down;
    ASSERT_TRUE(server->EncodePacket(down, AsBytes("answer")));
    Bytes tampered = down;  // a datagram is opened in place, so the copy keeps it sealed
    tampered.back() ^= std::byte{1};
    auto back = client->DecodePacket(down);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(AsString(*back), "answer");
    auto bad = client->DecodePacket(tampered);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().Message().find("wrong checksum"), std::string::npos);
  }
  auto aes = *PickProtocol("auth_aes128_md5", cb);
  Bytes three(3);
  EXPECT_EQ(aes->DecodePacket(three).error().Message(), "auth_aes128 decode data wrong length");
  auto mac = tools::HmacMD5(kKey, {});
  Bytes four(mac.begin(), mac.begin() + 4);
  auto empty = aes->DecodePacket(four);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto chain = *PickProtocol("auth_chain_a", cb);
  Bytes eight(8);
  EXPECT_EQ(chain->DecodePacket(eight).error().Message(), "auth_chain decode data wrong length");
}

}  // namespace
}  // namespace zelk::ssr::protocol
