/*
 * Exercises the session-ID tag, the data-phase connection, the handshake wrapper and both copiers
 * over scripted in-memory connections. Helpers build tagged records with their own copy of a
 * chain, and the code under test must arrive at the same tags from its copy. Each chain moves on
 * with every record, so the order in which a test builds its records is part of what it checks.
 * Most failures are told apart by message or error kind.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowtls/test_frames.h"
#include "kernel/transport/shadowtls/v3_auth.h"
#include "kernel/transport/shadowtls/v3_conn.h"
#include "kernel/transport/shadowtls/v3_copy.h"

namespace zelk::shadowtls {
namespace {

using namespace testframes;  // NOLINT: test helpers
using net::testconn::AsBytes;
using net::testconn::ScriptConn;

constexpr const char* kV3Password = "v3-password";
const Bytes kServerRandom(32, 0x42);

// A ClientHello frame whose session id the client's generator filled.
Bytes SealedHello(const std::string& password) {
  Bytes frame = ClientHelloWithName("v3.test");
  // The generator works on the handshake message, without the 5-byte record header. Both spans
  // alias frame, so the session ID is filled inside the frame that is returned.
  auto message = std::span(frame).subspan(kHeaderLen);
  EXPECT_TRUE(generateSessionID(password)(message, message.subspan(39, 32)));
  return frame;
}

TEST(SessionID, TheServerFindsTheFirstUserWithThePassword) {
  // bob and carol share the password, so only list order makes bob the answer.
  std::vector<User> users = {{"alice", "other"}, {"bob", kV3Password}, {"carol", kV3Password}};
  auto user = verifyClientHello(SealedHello(kV3Password), users);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ((*user)->Name, "bob");
  Bytes forged = SealedHello("wrong");
  EXPECT_EQ(verifyClientHello(forged, users).error().Message(), "shadow-tls: ClientHello HMAC mismatch");
  Bytes tampered = SealedHello(kV3Password);
  tampered.back() ^= 1;  // the tag covers the hello behind the session id too
  EXPECT_FALSE(verifyClientHello(tampered, users));
}

TEST(SessionID, ShortestHelloAndMalformedOnes) {
  // A 71-byte hello ends with its session id: the tail fed to the HMAC is empty.
  Bytes frame = {kHandshake, 3, 1, 0, 71, kClientHello, 0, 0, 67};
  frame.resize(kHeaderLen + 71, 0x11);
  // The 0x11 fill would leave 17 as the session ID length, and the server accepts only 32.
  frame[kHeaderLen + 38] = 32;
  auto message = std::span(frame).subspan(kHeaderLen);
  ASSERT_TRUE(generateSessionID(kV3Password)(message, message.subspan(39, 32)));
  EXPECT_TRUE(verifyClientHello(frame, {{"u", kV3Password}}));

  // One byte below the 71-byte minimum. The session ID span still has its full 32 bytes, so it is
  // the hello's size that is refused.
  Bytes shortHello(70);
  auto shortRun = generateSessionID(kV3Password)(shortHello, std::span(shortHello).subspan(38, 32));
  EXPECT_EQ(shortRun.error().Message(), "shadow-tls: unexpected ClientHello length");

  // One byte below the 76 that verifyClientHello needs, so the cut falls inside the tag.
  Bytes cut(frame.begin(), frame.begin() + 75);
  EXPECT_EQ(verifyClientHello(cut, {{"u", kV3Password}}).error().Kind(), ErrorKind::kUnexpectedEof);
  Bytes noSessionID = ClientHelloFrame(nullptr, 0);
  // 80 bytes get past the size check, which leaves the session ID length as the reason for the
  // refusal.
  noSessionID.resize(80, 0);
  EXPECT_EQ(verifyClientHello(noSessionID, {{"u", kV3Password}}).error().Message(),
            "shadow-tls: unexpected session ID length");
  Bytes notHandshake = frame;
  notHandshake[0] = kApplicationData;
  EXPECT_EQ(verifyClientHello(notHandshake, {{"u", kV3Password}}).error().Message(),
            "shadow-tls: unexpected ClientHello record");
}

// With a label this is the seed of a data direction; without one it is the handshake chain, keyed
// and fed the server random alone, as streamWrapper seeds it.
std::shared_ptr<Hmac> Chain(std::optional<uint8_t> label) {
  auto h = std::make_shared<Hmac>(kV3Password);
  if (label) {
    hmacReset(*h, kServerRandom, *label);
  } else {
    h->Write(kServerRandom);
  }
  return h;
}

// A data record as the chain's owner writes it.
Bytes Tagged(Hmac& chain, const std::string& payload, uint8_t minor = 3) {
  Bytes p(payload.begin(), payload.end());
  chain.Write(p);
  auto sum = chain.Sum();
  chain.Write(std::span(sum).first(kTagLen));
  Bytes body(sum.begin(), sum.begin() + kTagLen);
  body.insert(body.end(), p.begin(), p.end());
  return Record(kApplicationData, body, minor);
}

struct Received {
  std::string data;
  // The zero is a placeholder until the read loop stores the error that ended it.
  Result<size_t> end = 0;
  std::string sentBack;
};

// What a server-side verifiedConn reads from the records.
Received ReadVerified(const std::vector<Bytes>& records, std::shared_ptr<Hmac> ignore = nullptr) {
  std::deque<std::string> chunks;
  for (const auto& r : records) chunks.push_back(Text(r));
  auto wire = std::make_shared<ScriptConn>(chunks);
  // The server side tags with the server label and verifies with the client label, so records for
  // it must come from a client-label chain.
  auto conn = std::make_shared<verifiedConn>(wire, Chain(kServerLabel), Chain(kClientLabel), std::move(ignore));
  Received out;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    // Smaller than the large records of the round trip, so their payloads come out over several
    // reads.
    std::vector<std::byte> buf(1000);
    for (;;) {
      // Reads until the first error, which is EOF when every scripted record was accepted.
      auto n = co_await conn->Read(buf);
      if (!n) {
        out.end = n;
        break;
      }
      out.data += net::testconn::AsString(std::span(buf).first(*n));
    }
  });
  // The connection never calls Write here, so whatever was sent back is an alert.
  out.sentBack = wire->written;
  return out;
}

TEST(VerifiedConn, RoundTripThroughBothChains) {
  auto wire = std::make_shared<ScriptConn>();
  auto client = std::make_shared<verifiedConn>(wire, Chain(kClientLabel), Chain(kServerLabel), nullptr);
  std::string big(40000, 'z');
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await client->Write(AsBytes(std::string_view("hello"))));
    auto none = co_await client->Write({});
    CO_ASSERT_TRUE(none);
    EXPECT_EQ(*none, 0u);
    CO_ASSERT_TRUE(co_await client->Write(AsBytes(big)));
  });
  // Each record costs 9 bytes, 5 of header and 4 of tag. "hello" takes one record, the empty write
  // none, and the 40000 bytes three: 14 + 27 + 40000 = 40041.
  EXPECT_EQ(wire->written.size(), 9 + 5 + 3 * 9 + 40000);
  // All records arrive as one chunk, so the reader has to find their bounds from the length
  // fields.
  auto got = ReadVerified({Bytes(wire->written.begin(), wire->written.end())});
  EXPECT_EQ(got.data, "hello" + big);
  EXPECT_EQ(got.end.error().Kind(), ErrorKind::kEof);
}

TEST(VerifiedConn, RefusesWhatTheChainDidNotTag) {
  auto add = Chain(kClientLabel);
  // A record without payload still moves the chain by its tag, so "after" verifies only if the
  // reader fed that tag in.
  Bytes tagOnly = Tagged(*add, "");
  Bytes data = Tagged(*add, "after");
  auto fine = ReadVerified({tagOnly, data});
  EXPECT_EQ(fine.data, "after");  // the tag-only record gave nothing to read

  // Payload and tag are right for a fresh chain; only the version 3,1 makes the check fail.
  auto v31 = ReadVerified({Tagged(*Chain(kClientLabel), "x", 1)});
  EXPECT_EQ(v31.end.error().Message(), "shadow-tls: application data verification failed");
  EXPECT_EQ(v31.sentBack.size(), 31u);  // answered with an alert
  // The length 0x1a is 26, which with the 5-byte header makes the 31 bytes above.
  EXPECT_EQ(v31.sentBack.substr(0, 5), std::string("\x15\x03\x03\x00\x1a", 5));

  // An incoming alert ends the read without an alert in return.
  auto alert = ReadVerified({Record(kAlert, Bytes(26, 7))});
  EXPECT_EQ(alert.end.error().Message(), "shadow-tls: remote alert: use of closed network connection");
  EXPECT_TRUE(alert.sentBack.empty());

  auto handshake = ReadVerified({Record(kHandshake, {1})});
  EXPECT_EQ(handshake.end.error().Message(), "shadow-tls: unexpected TLS record type: 22");
  EXPECT_EQ(handshake.sentBack.size(), 31u);

  // The header announces 9 bytes but one follows, so the stream ends inside a record and the error
  // is not a plain EOF.
  auto truncated = ReadVerified({Bytes{kApplicationData, 3, 3, 0, 9, 1}});
  EXPECT_EQ(truncated.end.error().Kind(), ErrorKind::kUnexpectedEof);
}

TEST(VerifiedConn, DropsLateHandshakeRecordsWhileTheyVerify) {
  // Two copies are needed because the connection advances the one it is given while the helper
  // below advances its own.
  auto handshakeChain = Chain(std::nullopt);
  auto mirror = Chain(std::nullopt);  // the marking side's copy of the same chain
  auto markedRecord = [&](const std::string& masked) {
    Bytes p(masked.begin(), masked.end());
    mirror->Write(p);
    // The tag is not written back into the chain, which matches the feed argument of false used
    // for the ignored records.
    auto sum = mirror->Sum();
    Bytes body(sum.begin(), sum.begin() + kTagLen);
    body.insert(body.end(), p.begin(), p.end());
    return Record(kApplicationData, body);
  };
  Bytes ticket1 = markedRecord("ticket one");
  Bytes ticket2 = markedRecord("ticket two");
  auto add = Chain(kClientLabel);
  // A braced list is evaluated left to right, so "data" is tagged before "more". "data" fails the
  // handshake chain, which is then dropped, and passes the client chain; "more" meets the client
  // chain alone.
  auto got = ReadVerified({ticket1, ticket2, Tagged(*add, "data"), Tagged(*add, "more")}, handshakeChain);
  EXPECT_EQ(got.data, "datamore");
}

TEST(StreamWrapper, UnmarksWhatTheServerMarked) {
  // Extension 43 with the value 3,4 makes the hello count as TLS 1.3, so authorization has to come
  // from a verified record.
  Bytes serverHello = ServerHelloFrame(Extension(43, {3, 4}));
  Bytes encrypted = Record(kApplicationData, Bytes(300, 0x3c));
  Bytes ccs = Record(kChangeCipherSpec, {1});
  // The server side marks the handshake server's records on their way to the client.
  auto fromHandshake =
      std::make_shared<ScriptConn>(std::deque<std::string>{Text(serverHello), Text(ccs), Text(encrypted)});
  auto toClient = std::make_shared<ScriptConn>();
  // The seed is cut from the hello itself, because the wrapper takes its own from the same bytes
  // on the wire.
  Bytes random(serverHello.begin() + kRandomOffset, serverHello.begin() + kRandomOffset + kRandomLen);
  auto chain = std::make_shared<Hmac>(kV3Password);
  chain->Write(random);
  auto copied = zelk::testing::RunTask(
      [&]() { return copyByFrameWithModification(fromHandshake, toClient, kV3Password, random, chain); });
  // The copier has no successful end; the script running out is what stops it.
  EXPECT_EQ(copied.error().Message(), "shadow-tls: read server record: EOF");
  // Only the application-data record grows, by its tag; the hello and the change-cipher-spec
  // record keep their size.
  EXPECT_EQ(toClient->written.size(), serverHello.size() + ccs.size() + encrypted.size() + kTagLen);

  auto read = [&](std::string wire, Result<void>* end) {
    auto wrapper =
        std::make_shared<streamWrapper>(std::make_shared<ScriptConn>(std::deque<std::string>{wire}), kV3Password);
    std::string out;
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      // The marked record, 305 bytes once its tag is removed, does not fit in 64, so this also
      // covers draining a frame over several reads.
      std::vector<std::byte> buf(64);
      for (;;) {
        auto n = co_await wrapper->Read(buf);
        if (!n) {
          *end = Fail(n.error());
          break;
        }
        out += net::testconn::AsString(std::span(buf).first(*n));
      }
    });
    // The state is taken after the stream has ended, so it reflects the last application-data
    // record read.
    return std::make_pair(out, wrapper->Authorized());
  };
  Result<void> end;
  auto [seen, auth] = read(toClient->written, &end);
  // Byte equality shows that the tag is gone, the mask undone and the record length set back to
  // 300.
  EXPECT_EQ(seen, Text(serverHello) + Text(ccs) + Text(encrypted));
  EXPECT_TRUE(auth.isTLS13);
  EXPECT_TRUE(auth.authorized);
  EXPECT_EQ(auth.serverRandom, random);

  // The handshake server itself, with no ShadowTLS server in between: its first encrypted
  // record does not verify.
  auto [direct, directAuth] = read(Text(serverHello) + Text(encrypted), &end);
  // With no tag in the record, its first four payload bytes, 0x3c each, are read as one and the
  // other 296 as payload.
  EXPECT_EQ(end.error().Message(), "shadow-tls v3: HMAC mismatch, possible data corruption");
  EXPECT_FALSE(directAuth.authorized);
}

TEST(CopyByFrameUntilHMACMatches, ForwardsUntilTheClientChainTags) {
  auto add = Chain(kClientLabel);
  Bytes nine = {kApplicationData, 3, 3, 0, 4, 1, 2, 3, 4};  // a tag and no payload: never a match
  // Long enough to be tried against the chain, unlike the record above; it fails and must still be
  // forwarded whole.
  Bytes finished = Record(kApplicationData, Bytes(40, 0xf1));
  // Built in wire order, as the tag of second depends on the payload and tag of first.
  Bytes first = Tagged(*add, "first data");
  Bytes second = Tagged(*add, "second");
  auto client =
      std::make_shared<ScriptConn>(std::deque<std::string>{Text(nine), Text(finished), Text(first), Text(second)});
  auto handshake = std::make_shared<ScriptConn>();
  // Keyed only: the reset callback supplies the random and the label before each trial.
  auto chain = std::make_shared<Hmac>(kV3Password);
  auto payload = zelk::testing::RunTask([&]() {
    return copyByFrameUntilHMACMatches(client, handshake, chain,
                                       [chain] { hmacReset(*chain, kServerRandom, kClientLabel); });
  });
  ASSERT_TRUE(payload) << payload.error().Message();
  EXPECT_EQ(Text(*payload), "first data");
  // The matching record is absent here, and second stays unread in the script because the copier
  // returns at the first match.
  EXPECT_EQ(handshake->written, Text(nine) + Text(finished));
  // The chain now continues where the client's own stands.
  EXPECT_TRUE(verifyApplicationData(second, *chain, true));
}

}  // namespace
}  // namespace zelk::shadowtls
