// The data phase on a loopback pair with keys of a fixed handshake: records shaped after the
// script, the stream both ways in each record shape, what a client passes over before the
// server's first record, and the refusals of broken records.
#include "kernel/transport/restls/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>

#include "kernel/common/net/cached.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/testing/tcp_pair.h"

namespace zelk::restls {
namespace {

using Bytes = shadowtls::Bytes;

// The randoms are fixed, so two calls with the same suite give both ends the same keys, and a test
// can build its own ciphers to play the peer.
std::shared_ptr<const TrafficKeys> Keys(uint16_t suite) {
  std::vector<uint8_t> clientRandom(32, 0x11), serverRandom(32, 0x22);
  return DeriveTrafficKeys("secret", clientRandom, serverRandom, suite).value();
}

// The result only points into the string. A temporary argument is fine as long as the write is
// awaited within the same expression.
std::span<const std::byte> AsBytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// A record as a peer seals it: the data, padded to `pad` zero bytes after it.
Bytes Seal(tls::RecordCipher& cipher, size_t explicitNonce, std::string_view data, size_t pad = 0, uint8_t type = 23) {
  const size_t inner = 2 + data.size() + pad;
  // Header, explicit nonce, plaintext and a 16-byte tag: "data" under 0xC02F takes 5 + 8 + 6 + 16
  // = 35 bytes. Filling with zeros also provides the padding.
  Bytes record(5 + explicitNonce + inner + 16, 0);
  auto header = shadowtls::RecordHeader(type, record.size() - 5);
  std::copy(header.begin(), header.end(), record.begin());
  uint8_t* plain = record.data() + 5 + explicitNonce;
  plain[0] = uint8_t(data.size() >> 8);
  plain[1] = uint8_t(data.size());
  std::memcpy(plain + 2, data.data(), data.size());
  EXPECT_TRUE(cipher.Seal(std::span(record).first(5), std::span(plain, inner), plain, nullptr, plain + inner,
                          record.data() + 5));
  return record;
}

// Takes the bytes by reference, so the call has to be awaited in the expression that creates them.
netio::Task<Result<void>> WriteRaw(netio::ConnPtr c, const Bytes& b) {
  auto r = co_await c->Write(std::as_bytes(std::span(b)));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// The server's side of a pair end: its first record from the client opens the connection.
netio::Task<Result<std::shared_ptr<Restls>>> ServerSide(netio::ConnPtr raw, std::shared_ptr<const TrafficKeys> keys,
                                                        WriterSettings writer) {
  auto record = co_await shadowtls::readFrame(raw);
  if (!record) co_return Fail(record.error());
  // The flags select the client's direction and opening, the counterpart of the cipher with which
  // Restls::Client seals.
  auto cipher = NewRecordCipher(*keys, true, false).value();
  auto data = OpenRecord(*cipher, *record, ExplicitNonceLen(*keys));
  if (!data) co_return Fail(data.error());
  // The cipher moves along with the data it opened, so the server goes on at the client's second
  // record.
  auto server = Restls::Server(raw, keys, std::move(writer), std::move(cipher), {data->begin(), data->end()});
  if (!server) co_return Fail(server.error());
  // Without this record a client that only reads would have nothing to authenticate the server by.
  if (auto w = co_await (*server)->WriteOpening(); !w) co_return Fail(w.error());
  co_return std::move(*server);
}

netio::Task<std::string> ReadN(netio::ConnPtr c, size_t n) {
  std::string got;
  // Smaller than the 16382 data bytes of a full record, so long streams also test that Read hands
  // out one record over several calls.
  std::vector<std::byte> buf(7000);
  while (got.size() < n) {
    auto r = co_await c->Read(buf);
    // The error text joins the result, so a comparison that fails shows why the stream ended
    // early.
    if (!r) co_return got + "<" + r.error().Message() + ">";
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return got;
}

TEST(RestlsConn, ClientRecordsFollowTheScript) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto keys = Keys(0x1301);
    auto client = Restls::Client(a, keys, {ParseScript("100,200*2").value(), 0}).value();
    // One byte still uses up a whole step of the script: the record is padded to 100, and the next
    // write starts at the first 200.
    CO_ASSERT_TRUE(co_await client->Write(AsBytes("x")));
    CO_ASSERT_TRUE(co_await client->Write(AsBytes(std::string(5000, 'y'))));
    std::vector<size_t> lengths;
    std::string data;
    // One cipher opens all the records, which also proves that they arrive in sequence across both
    // writes.
    auto cipher = NewRecordCipher(*keys, true, false).value();
    while (data.size() < 5001) {
      auto record = co_await shadowtls::readFrame(b);
      CO_ASSERT_TRUE(record);
      lengths.push_back(record->size() - 5);
      auto opened = OpenRecord(*cipher, *record, 0);
      CO_ASSERT_TRUE(opened);
      data.append(reinterpret_cast<const char*>(opened->data()), opened->size());
    }
    // 182 bytes of data fit a 200-byte record (2 length bytes, 16 tag bytes); the rest as it comes.
    EXPECT_EQ(lengths, (std::vector<size_t>{100, 200, 200, 5000 - 2 * 182 + 18}));
    EXPECT_EQ(data, "x" + std::string(5000, 'y'));
  });
}

// What the TLS client read past the handshake sits in a wrapper in front of the socket, which
// does not half-close; the client half-closes the socket below it, after its records.
TEST(RestlsConn, HalfCloseGoesToTheSocketBelowAReadPrefix) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto keys = Keys(0x1301);
    const std::byte unread[] = {std::byte{23}};
    auto prefixed = net::NewCachedConn(a, unread);
    // With no socket given, CloseWrite support is asked of the wrapper, which has none.
    EXPECT_FALSE(Restls::Client(prefixed, keys, {ParseScript("").value(), 0}).value()->SupportsCloseWrite());
    // The same wrapper again, now with the raw socket beside it: data still goes through the
    // wrapper, the half-close to the socket.
    auto client = Restls::Client(prefixed, keys, {ParseScript("").value(), 0}, a).value();
    CO_ASSERT_TRUE(client->SupportsCloseWrite());
    CO_ASSERT_TRUE(co_await client->Write(AsBytes("last words")));
    CO_ASSERT_TRUE(client->CloseWrite());
    auto cipher = NewRecordCipher(*keys, true, false).value();
    auto record = co_await shadowtls::readFrame(b);
    CO_ASSERT_TRUE(record);
    auto opened = OpenRecord(*cipher, *record, 0);
    CO_ASSERT_TRUE(opened);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->data()), opened->size()), "last words");
    // The end of the stream must come after the complete record, so closing has not cut off data
    // written before.
    auto end = co_await shadowtls::readFrame(b);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEof)) << end.error().Message();
  });
}

TEST(RestlsConn, StreamsBothWaysInEveryRecordShape) {
  // The suites cover both record layouts: 0xC02F and 0xC030 are TLS 1.2 AES-GCM with eight bytes
  // of explicit nonce, the other four have none.
  for (uint16_t suite : {0x1301, 0x1302, 0x1303, 0xC02F, 0xC030, 0xCCA8}) {
    zelk::testing::RunTask([suite]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto keys = Keys(suite);
      auto client = Restls::Client(a, keys, {ParseScript("").value(), 0}).value();
      const std::string up(300000, 'u'), down(200000, 'd');
      // ServerSide needs a record from the client before it can build the connection. These ten
      // bytes reach the server's reader as its initial pending data.
      CO_ASSERT_TRUE(co_await client->Write(AsBytes(up.substr(0, 10))));
      auto server = co_await ServerSide(b, keys, {ParseScript("").value(), 0});
      CO_ASSERT_TRUE(server);
      using namespace boost::asio::experimental::awaitable_operators;
      const std::string rest = up.substr(10);
      // Both sides run at once, since 300000 bytes may not fit in the socket buffers and a write
      // with nobody reading could then wait for ever.
      auto [wroteUp, gotUp] = co_await (client->Write(AsBytes(rest)) && ReadN(*server, up.size()));
      EXPECT_TRUE(wroteUp);
      EXPECT_EQ(gotUp, up) << suite;
      auto [wroteDown, gotDown] = co_await ((*server)->Write(AsBytes(down)) && ReadN(client, down.size()));
      EXPECT_TRUE(wroteDown);
      EXPECT_EQ(gotDown, down) << suite;
    });
  }
}

TEST(RestlsConn, ServerPadsUnscriptedRecordsToTheMinimum) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto keys = Keys(0x1301);
    auto client = Restls::Client(a, keys, {ParseScript("64").value(), 0}).value();
    CO_ASSERT_TRUE(co_await client->Write(AsBytes("hi")));
    // The script has one step of 80, which the opening record uses, so both writes below fall
    // under the minimum of 1000.
    auto server = co_await ServerSide(b, keys, {ParseScript("80").value(), 1000});
    CO_ASSERT_TRUE(server);
    CO_ASSERT_TRUE(co_await (*server)->Write(AsBytes("0123456789")));
    CO_ASSERT_TRUE(co_await (*server)->Write(AsBytes(std::string(3000, 'z'))));
    auto cipher = NewRecordCipher(*keys, false, false).value();
    std::vector<size_t> lengths;
    for (int i = 0; i < 3; ++i) {
      auto record = co_await shadowtls::readFrame(a);
      CO_ASSERT_TRUE(record);
      lengths.push_back(record->size() - 5);
    }
    // The opening record takes the script's step; later ones are padded up to 1000 bytes.
    EXPECT_EQ(lengths, (std::vector<size_t>{80, 1000, 3018}));
  });
}

TEST(RestlsConn, ClientSkipsTheSitesRecordsBeforeTheServers) {
  zelk::testing::RunTask([]() -> netio::Task<void> {
    auto [a, b] = co_await zelk::testing::TcpPair();
    auto keys = Keys(0x1301);
    auto client = Restls::Client(a, keys, {ParseScript("").value(), 0}).value();
    // Keys from another password and other randoms stand for the site's own session, whose records
    // the client cannot open.
    auto other = DeriveTrafficKeys("other", std::vector<uint8_t>(32, 1), std::vector<uint8_t>(32, 2), 0x1301).value();
    // Exactly the permitted number, so one more foreign record would end the stream.
    for (int i = 0; i < kMaxSkippedRecords; ++i) {
      auto foreign = NewRecordCipher(*other, false, true).value();
      CO_ASSERT_TRUE(co_await WriteRaw(b, Seal(*foreign, 0, "a session ticket")));
    }
    auto ours = NewRecordCipher(*keys, false, true).value();
    // Empty but padded: it authenticates the server yet yields no data, so the client's Read has
    // to go on to the next record. That one uses the same cipher, at the following sequence
    // number.
    CO_ASSERT_TRUE(co_await WriteRaw(b, Seal(*ours, 0, "", 40)));
    CO_ASSERT_TRUE(co_await WriteRaw(b, Seal(*ours, 0, "hello")));
    EXPECT_EQ(co_await ReadN(client, 5), "hello");
    // Reading first sent the client's opening record: empty, of the script's first length.
    auto record = co_await shadowtls::readFrame(b);
    CO_ASSERT_TRUE(record);
    EXPECT_GE(record->size() - 5, 245u);
    EXPECT_LE(record->size() - 5, 335u);
    auto cipher = NewRecordCipher(*keys, true, false).value();
    auto opened = OpenRecord(*cipher, *record, 0);
    CO_ASSERT_TRUE(opened);
    // The client wrote nothing itself, so this record can only come from Read, which sends one
    // before it waits for the server.
    EXPECT_TRUE(opened->empty());
  });
}

TEST(RestlsConn, ClientRefusesAServerThatNeverProvesItself) {
  struct Case {
    std::string name;
    int foreignRecords;
    std::optional<uint8_t> lastType;  // then a record of this type; none: the server closes
    std::string error;
  };
  // Nine records exceed the limit of eight by one. The other two rows stay below it, so that the
  // alert or the close is what ends the stream.
  for (const auto& c : std::vector<Case>{
           {"too many", kMaxSkippedRecords + 1, std::nullopt,
            "restls: server did not authenticate: too many records of the site"},
           {"alert", 1, uint8_t{21}, "restls: server did not authenticate: record of type 21"},
           {"closed", 2, std::nullopt, "restls: server did not authenticate: connection closed"},
       }) {
    zelk::testing::RunTask([&c]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto keys = Keys(0x1303);
      auto client = Restls::Client(a, keys, {ParseScript("").value(), 0}).value();
      // Only the password differs from the client's keys; the randoms and the suite are the same,
      // so the password alone decides whether a record opens.
      auto other =
          DeriveTrafficKeys("wrong", std::vector<uint8_t>(32, 0x11), std::vector<uint8_t>(32, 0x22), 0x1303).value();
      auto foreign = NewRecordCipher(*other, false, true).value();
      for (int i = 0; i < c.foreignRecords; ++i) CO_ASSERT_TRUE(co_await WriteRaw(b, Seal(*foreign, 0, "ticket")));
      if (c.lastType) {
        // A plain TLS alert: type 21, version 3.3, length 2, then level 2 (fatal) and description
        // 40 (handshake_failure).
        CO_ASSERT_TRUE(co_await WriteRaw(b, {*c.lastType, 3, 3, 0, 2, 2, 40}));
      } else if (c.foreignRecords <= kMaxSkippedRecords) {
        (void)b->CloseWrite();
      }
      std::vector<std::byte> buf(64);
      auto r = co_await client->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      // The failure stays.
      auto again = co_await client->Read(buf);
      // The second Read must repeat the stored error without asking the network, where a different
      // one could turn up.
      CO_ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), c.error) << c.name;
    });
  }
}

TEST(RestlsConn, BrokenRecordsEndTheStream) {
  struct Case {
    std::string name;
    uint16_t suite;
    std::function<Bytes(tls::RecordCipher&, size_t)> record;  // the second record after a good one
    bool closeAfter;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"flipped", 0x1301,
       [](tls::RecordCipher& c, size_t n) {
         auto r = Seal(c, n, "data");
         // With no explicit nonce, byte 9 is the third data byte, after 5 header and 2 length
         // bytes. One flipped bit must fail the tag.
         r[9] ^= 1;
         return r;
       },
       false, "restls: record authentication failed"},
      {"truncated", 0x1301,
       [](tls::RecordCipher& c, size_t n) {
         auto r = Seal(c, n, "data");
         // The header still announces 22 bytes but only 19 follow, so the reader waits for the
         // rest until the close ends it.
         r.resize(r.size() - 3);
         return r;
       },
       true, "unexpected EOF"},
      {"too long", 0x1301,
       [](tls::RecordCipher&, size_t) {
         // 0x4268 is 17000, above the limit of 16384 + 256 = 16640.
         Bytes r{23, 3, 3, 0x42, 0x68};
         r.resize(5 + 17000);
         return r;
       },
       false, "restls: bad record length 17000"},
      {"too short", 0x1301, [](tls::RecordCipher&, size_t) { return Bytes{23, 3, 3, 0, 3, 1, 2, 3}; }, false,
       "restls: bad record length 3"},
      {"handshake type", 0x1301, [](tls::RecordCipher& c, size_t n) { return Seal(c, n, "data", 0, 22); }, false,
       "restls: unexpected record of type 22"},
      {"data length past the plaintext", 0x1301,
       [](tls::RecordCipher& c, size_t n) {
         // Sealed with a length field of 0xffff over 4 bytes of data.
         Bytes r(5 + 2 + 4 + 16, 0);
         auto header = shadowtls::RecordHeader(23, r.size() - 5);
         std::copy(header.begin(), header.end(), r.begin());
         // Overwrites the length field before sealing, so the tag is valid and only the check of
         // the length against the plaintext can refuse the record.
         r[5 + n] = 0xff;
         r[6 + n] = 0xff;
         EXPECT_TRUE(
             c.Seal(std::span(r).first(5), std::span(r.data() + 5, 6), r.data() + 5, nullptr, r.data() + 11, nullptr));
         return r;
       },
       false, "restls: bad record: data length 65535 exceeds 4"},
      {"replayed nonce", 0xC02F,
       [](tls::RecordCipher& c, size_t n) {
         auto r = Seal(c, n, "data");
         // Byte 12 is the last of the eight nonce bytes. This is the second record, so the
         // receiver expects 1 and finds 0, and refuses it before trying the tag.
         r[5 + 7] = 0;  // the explicit nonce says record 0 again
         return r;
       },
       false, "restls: record out of sequence"},
  };
  for (const auto& c : cases) {
    zelk::testing::RunTask([&c]() -> netio::Task<void> {
      auto [a, b] = co_await zelk::testing::TcpPair();
      auto keys = Keys(c.suite);
      const size_t n = ExplicitNonceLen(*keys);
      auto client = Restls::Client(a, keys, {ParseScript("").value(), 0}).value();
      auto sealer = NewRecordCipher(*keys, false, true).value();
      // The good record comes first so that the client has its reader. Otherwise a broken record
      // would count as one of the site's and be passed over.
      CO_ASSERT_TRUE(co_await WriteRaw(b, Seal(*sealer, n, "good")));
      // The same sealer continues at sequence number 1, so each case fails for the damage done to
      // it and not for a wrong position.
      CO_ASSERT_TRUE(co_await WriteRaw(b, c.record(*sealer, n)));
      // Only the truncated record needs the close; the others are refused while the socket stays
      // open.
      if (c.closeAfter) (void)b->CloseWrite();
      // Data received before the damage must still be delivered in full; the error belongs to the
      // next Read.
      EXPECT_EQ(co_await ReadN(client, 4), "good") << c.name;
      std::vector<std::byte> buf(64);
      auto r = co_await client->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    });
  }
}

}  // namespace
}  // namespace zelk::restls
