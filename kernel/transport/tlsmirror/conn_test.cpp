/*
 * Runs hidden byte streams end to end over a MirrorPair, in which fakeClient and fakeServer play
 * the two ends of the carrier connection while client and server are the hidden connections
 * sharing its wire. A typical case completes a handshake through ReadyPair, notes how many writes
 * the wire has logged, writes hidden data, waits for serverReady and then reads on the server
 * side. WritesAfter picks out the records added since, and their sizes or bytes are compared with
 * values worked out by hand or sealed again by ClientSealer. A carrier record sent afterwards
 * shows whether hidden bytes reached the carrier's ends.
 */
#include "kernel/transport/tlsmirror/conn.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/test_support.h"

namespace zelk::tlsmirror {
namespace {

using testing::AsBytes;
using testing::MirrorPair;
using testing::Opaque;
using testing::PassesUnchanged;
using testing::Pattern;
using testing::RandomOf;
using testing::ReadN;
using testing::Record;
using testing::Text;
using zelk::testing::RunTask;

// The writes to the wire that came after `from`, as records.
std::vector<Bytes> WritesAfter(const MirrorPair& p, size_t from) {
  // The clamp keeps the start iterator inside the vector: with 3 writes logged and from = 5 the
  // result is empty rather than an invalid range.
  auto w = p.wire->Writes();
  return std::vector<Bytes>(w.begin() + long(std::min(from, w.size())), w.end());
}

// The sealing side of the client's hidden records for the randoms MirrorPair::Handshake uses.
std::unique_ptr<encryptor> ClientSealer(const char* key = testing::kKey) {
  // The key text must decode, since both results are dereferenced unchecked. The derivation has to
  // use the same label and randoms as the client under test, and the fresh encryptor starts at
  // nonce zero, so its first record equals the client's first hidden record byte for byte.
  auto primary = DecodePrimaryKey(key);
  auto k = deriveEncryptionKey(*primary, kClientToServer, RandomOf(1), RandomOf(101));
  return std::move(*encryptor::New(k->key, k->mask));
}

// Builds a hidden record by hand: three plaintext bytes give a body of 3 + 16 = 19 bytes. Each
// call uses up one nonce of the encryptor, so records must be made in the order in which the
// receiver is to open them.
Bytes SealedRecord(encryptor& e, const Bytes& plain) {
  Bytes f(plain.size() + kTagSize);
  e.Seal(plain, f.data());
  return Record(23, f);
}

// A failure of either step comes back as the error, so a caller that gets a pair knows its
// handshake has completed. Tests that need to act before or during the handshake call
// MirrorPair::Make themselves.
netio::Task<Result<std::shared_ptr<MirrorPair>>> ReadyPair(Config client, Config server,
                                                           uint16_t suite = testing::kTls13Suite, bool tls12 = false) {
  auto made = co_await MirrorPair::Make(std::move(client), std::move(server));
  if (!made) co_return Fail(made.error());
  if (auto h = co_await (*made)->Handshake(suite, tls12); !h) co_return Fail(h.error());
  co_return *made;
}

TEST(TlsMirrorConnTest, WritesAreCutIntoFullRecordsThatNeverReachTheCarrierServer) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await ReadyPair(testing::ConfigWith(), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    // Counted after the handshake, so that the carrier's own opening records stay out of the sizes
    // checked below.
    const size_t before = p->wire->Writes().size();
    const Bytes data = Pattern(40000);
    auto w = co_await p->client->Write(AsBytes(data));
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, data.size());
    // The server side becomes ready through the client's first hidden record, so this wait has to
    // come after the write; before it there would be nothing to end the wait.
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    auto got = co_await ReadN(p->server, data.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);

    auto records = WritesAfter(*p, before);
    // A record body holds at most 16384 bytes here, of which the tag takes 16, leaving 16368 for
    // data. 40000 bytes therefore need two full records and a third with 40000 - 2 * 16368 = 7264.
    CO_ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].size(), 5 + 16384u);  // 16368 bytes and the tag
    EXPECT_EQ(records[1].size(), 5 + 16384u);
    EXPECT_EQ(records[2].size(), 5 + 7264 + 16u);
    // Hidden records carry the header of ordinary TLS application data: type 23 and version bytes
    // 3, 3.
    for (const auto& r : records) {
      EXPECT_EQ(r[0], 23);
      EXPECT_EQ(r[1], 3);
      EXPECT_EQ(r[2], 3);
    }

    // The carrier server saw none of it: the next bytes it gets are the carrier's own.
    const Bytes carrier = Opaque(23, 123, 0x31);
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeClient, p->fakeServer, carrier));

    // And back: the server's records reach the client, not the carrier client.
    const Bytes answer = Pattern(1000);
    // The same pair is used in the other direction without a new handshake, so both directions
    // have to work side by side on one carrier.
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->server, p->client, answer));
    const Bytes carrierBack = Opaque(23, 77, 0x41);
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeServer, p->fakeClient, carrierBack));
    p->Close();
  });
}

TEST(TlsMirrorConnTest, PaddingTrailersAndExplicitNoncesTakeTheirRoomFromEachRecord) {
  RunTask([]() -> netio::Task<void> {
    Config padded = testing::ConfigWith();
    // Both ends get the same padding setting, because the receiver has to expect the trailer that
    // the sender adds inside the sealed part.
    padded.TransportLayerPadding.Enabled = true;
    auto made = co_await ReadyPair(padded, padded);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    size_t before = p->wire->Writes().size();
    const Bytes data = Pattern(40000);
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(data)));
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    auto got = co_await ReadN(p->server, data.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    auto records = WritesAfter(*p, before);
    // The four trailer bytes come out of the data's share: 16384 - 16 - 4 = 16364. Two full
    // records take 32728 bytes, so the last one carries 7272.
    CO_ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].size(), 5 + 16384u);  // 16364 bytes, trailer, tag
    EXPECT_EQ(records[2].size(), 5 + (40000 - 2 * 16364) + 4 + 16u);
    p->Close();
  });
  RunTask([]() -> netio::Task<void> {
    Config tls12 = testing::ConfigWith();
    // Only suites listed here are treated as carrying an explicit nonce, so the handshake below
    // must use this same suite.
    tls12.ExplicitNonceCipherSuites = {testing::kTls12Suite};
    auto made = co_await ReadyPair(tls12, tls12, testing::kTls12Suite, true);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    size_t before = p->wire->Writes().size();
    const Bytes data = Pattern(20000);
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(data)));
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    auto got = co_await ReadN(p->server, data.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    auto records = WritesAfter(*p, before);
    // The explicit nonce takes 8 bytes in front of the ciphertext: 16384 - 8 - 16 = 16360 bytes of
    // data fit. The second record carries the other 3640, making 5 + 8 + 3640 + 16 = 3669 bytes on
    // the wire.
    CO_ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].size(), 5 + 16384u);  // nonce, 16360 bytes, tag
    EXPECT_EQ(records[1].size(), 5 + 8 + (20000 - 16360) + 16u);
    // The explicit nonces count from one, big-endian.
    EXPECT_EQ(Bytes(records[0].begin() + 5, records[0].begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    // Bytes 0 to 4 are the record header, so the nonce sits at offsets 5 to 12.
    EXPECT_EQ(Bytes(records[1].begin() + 5, records[1].begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 2}));
    p->Close();
  });
}

TEST(TlsMirrorConnTest, ATls12SessionWhoseFinishedHasNoZeroNonceIsOnlyRelayed) {
  RunTask([]() -> netio::Task<void> {
    Config tls12 = testing::ConfigWith();
    tls12.ExplicitNonceCipherSuites = {testing::kTls12Suite};
    // The server flight is put together by hand below, so the pair is made without the ready-made
    // handshake.
    auto made = co_await MirrorPair::Make(tls12, tls12);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    const Bytes ch = testing::ClientHello(RandomOf(1));
    CO_ASSERT_TRUE(co_await p->fakeClient->Write(AsBytes(ch)));
    // The hello is read in full at the far end before the server answers, which means the client's
    // random has crossed the mirrors ahead of the ServerHello.
    CO_ASSERT_TRUE(co_await ReadN(p->fakeServer, ch.size()));
    Bytes flight = testing::ServerHello(RandomOf(101), testing::kTls12Suite);
    // After the ServerHello come a change cipher spec, an opaque handshake record in the place of
    // the Finished, and an application data record. That last one rules out that the direction is
    // unready merely because no application data has passed.
    for (const Bytes& r : {Record(20, {1}), Opaque(22, 40), Opaque(23, 60)})
      flight.insert(flight.end(), r.begin(), r.end());
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeServer, p->fakeClient, flight));
    EXPECT_FALSE(p->client->mirror()->Ready(Direction::kS2C)->Closed());
    p->Close();
  });
}

TEST(TlsMirrorConnTest, AWriteWaitsForTheCarrierAndTheFirstOneForItsDelay) {
  RunTask([]() -> netio::Task<void> {
    Config deferred = testing::ConfigWith();
    // 300 ms, with no random part, and set on the client's side only.
    deferred.DeferInstanceDerivedWrite.BaseNanoseconds = 300'000'000;
    auto made = co_await MirrorPair::Make(deferred, testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    // Before the carrier has sent application data nothing can be written.
    CO_ASSERT_TRUE(p->client->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(60)));
    // This write has to fail by its deadline. The later read of exactly "firstsecond" also shows
    // that its bytes were not kept and sent once the carrier was ready.
    auto early = co_await p->client->Write(AsBytes(Text("early")));
    CO_ASSERT_FALSE(early);
    EXPECT_EQ(early.error().Message(), "i/o timeout");
    // Without lifting the deadline, the writes below would still be bound by the 60 ms limit,
    // which is shorter than the delay they are to measure.
    CO_ASSERT_TRUE(p->client->SetWriteDeadline(netio::kNoDeadline));

    CO_ASSERT_TRUE(co_await p->Handshake(testing::kTls13Suite));
    auto start = Clock::now();
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(Text("first"))));
    // The bound lies 10 ms under the configured 300 ms to leave room for timer and clock
    // granularity.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(290));
    start = Clock::now();
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(Text("second"))));
    // Anything under 250 ms shows that the delay was not applied a second time.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(250));
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    // 5 + 6 bytes: the two writes are read back as one stream, without regard to record
    // boundaries.
    auto got = co_await ReadN(p->server, 11);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, Text("firstsecond"));

    // A read deadline already past fails at once.
    CO_ASSERT_TRUE(p->server->SetReadDeadline(Clock::now() - std::chrono::seconds(1)));
    std::array<std::byte, 4> buf;
    auto r = co_await p->server->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "i/o timeout");
    p->Close();
  });
}

TEST(TlsMirrorConnTest, PaddedRecordsWithABadTrailerAreSwallowed) {
  RunTask([]() -> netio::Task<void> {
    Config padded = testing::ConfigWith();
    padded.TransportLayerPadding.Enabled = true;
    auto made = co_await ReadyPair(padded, padded);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    // The hidden client writes nothing in this test, so the hand-made records are the only ones
    // the server opens and the sealer's counter matches the one expected there.
    auto sealer = ClientSealer();
    // Braced initialisers are evaluated left to right, so the records are sealed under nonces 0 to
    // 3 in the order listed. The trailer is a big-endian count of data bytes: in the last record
    // five bytes precede it, it says 3, and the remaining two are padding.
    const Bytes records[] = {
        SealedRecord(*sealer, {'a', 'b', 'c'}),                         // shorter than a trailer
        SealedRecord(*sealer, {'x', 'y', 'z', 'w', 'v', 0, 0, 0, 10}),  // announces 10 of 5
        SealedRecord(*sealer, {'q', 0, 0, 0, 0}),                       // announces none
        SealedRecord(*sealer, {'o', 'k', '!', '-', '-', 0, 0, 0, 3}),   // "ok!" and padding
    };
    for (const auto& r : records) CO_ASSERT_TRUE(co_await p->fakeClient->Write(AsBytes(r)));
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    // The fourth record opens only if the three before it each used up their nonce. Had any of
    // them delivered data, those bytes would come first here instead of "ok!".
    auto got = co_await ReadN(p->server, 3);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, Text("ok!"));
    // None of them reached the carrier server.
    const Bytes carrier = Opaque(23, 50, 0x61);
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeClient, p->fakeServer, carrier));
    p->Close();
  });
}

TEST(TlsMirrorConnTest, AClientWithAnotherKeyIsOnlyACarrierToTheServer) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await ReadyPair(testing::ConfigWith(testing::kOtherKey), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    auto sealer = ClientSealer(testing::kOtherKey);
    // Sealing is deterministic for a given key, mask and nonce, so this predicts exactly what the
    // client will put on the wire.
    const Bytes expected = SealedRecord(*sealer, Text("secret"));
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(Text("secret"))));
    // The record does not open on the server: it goes on to the carrier server as it was.
    auto got = co_await ReadN(p->fakeServer, expected.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    // A record that does not open must not make the server side ready, or a foreign carrier would
    // be taken for a hidden connection.
    EXPECT_FALSE(p->serverReady->Closed());
    p->Close();
  });
}

TEST(TlsMirrorConnTest, WatermarksMaskTheWireAfterTheFirstHiddenRecordOnly) {
  RunTask([]() -> netio::Task<void> {
    Config marked = testing::ConfigWith();
    // Set at both ends: what one side masks, the other has to unmask with the same key stream.
    marked.SequenceWatermarkingEnabled = true;
    auto made = co_await ReadyPair(marked, marked);
    CO_ASSERT_TRUE(made);
    auto p = *made;
    size_t before = p->wire->Writes().size();
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(Text("one"))));
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    // Reading the data back makes sure that the server has handled the first hidden record before
    // the carrier record follows.
    auto first = co_await ReadN(p->server, 3);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, Text("one"));
    // The first hidden record goes out as sealed.
    auto sealer = ClientSealer();
    auto records = WritesAfter(*p, before);
    CO_ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], SealedRecord(*sealer, Text("one")));

    // A carrier record after it is masked on the wire and unmasked before the carrier server.
    before = p->wire->Writes().size();
    const Bytes carrier = Opaque(23, 64, 0x21);
    CO_ASSERT_TRUE(co_await PassesUnchanged(p->fakeClient, p->fakeServer, carrier));
    records = WritesAfter(*p, before);
    CO_ASSERT_EQ(records.size(), 1u);
    // Only the last 16 bytes of the record are masked. Header, length and the rest of the body
    // stay as the carrier wrote them, so the masking does not change the record's size.
    EXPECT_EQ(Bytes(records[0].begin(), records[0].end() - 16), Bytes(carrier.begin(), carrier.end() - 16));
    EXPECT_NE(Bytes(records[0].end() - 16, records[0].end()), Bytes(carrier.end() - 16, carrier.end()));
    // Later hidden records are masked too and still open.
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(Text("two"))));
    // This opens only if both ends are at the same place in the key stream after the carrier
    // record, and if that record left the server's nonce counter alone.
    auto second = co_await ReadN(p->server, 3);
    CO_ASSERT_TRUE(second);
    EXPECT_EQ(*second, Text("two"));
    p->Close();
  });
}

TEST(TlsMirrorConnTest, CloseDeliversWhatWasWrittenThenEndsBothCarrierConnections) {
  RunTask([]() -> netio::Task<void> {
    auto made = co_await ReadyPair(testing::ConfigWith(), testing::ConfigWith());
    CO_ASSERT_TRUE(made);
    auto p = *made;
    const Bytes data = Pattern(100000);
    // 100000 bytes make seven records, six full ones with 98208 bytes and one with 1792. The close
    // follows at once, so it may find some of them still queued.
    CO_ASSERT_TRUE(co_await p->client->Write(AsBytes(data)));
    CO_ASSERT_TRUE(p->client->Close());
    CO_ASSERT_TRUE(co_await p->serverReady->Wait());
    auto got = co_await ReadN(p->server, data.size());
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, data);
    // Both mirrors end soon after: the client's once its queue is written, the server's at the
    // end of the wire.
    CO_ASSERT_TRUE(co_await testing::ClosedWithin(p->client->mirror()->Done(), std::chrono::seconds(2)));
    // The limit of two seconds turns a mirror that never ends into a failed test instead of a
    // hanging one.
    CO_ASSERT_TRUE(co_await testing::ClosedWithin(p->served.mirror->Done(), std::chrono::seconds(2)));
    std::array<std::byte, 1> one;
    // All hidden bytes were read above, so a read must now fail rather than return a leftover
    // byte.
    EXPECT_FALSE(co_await p->server->Read(one));
    EXPECT_FALSE(co_await p->fakeClient->Read(one));
    EXPECT_FALSE(co_await p->fakeServer->Read(one));
    auto w = co_await p->client->Write(AsBytes(Text("late")));
    CO_ASSERT_FALSE(w);
    // The message sets a closed connection apart from an expired deadline, which reports "i/o
    // timeout".
    EXPECT_EQ(w.error().Message(), "context canceled");
    p->Close();
  });
}

TEST(TlsMirrorConnTest, TheEntryGivesUpWhenItsContextEndsBeforeAnyHiddenRecord) {
  RunTask([]() -> netio::Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // The entry sits between two socket pairs: it reads from accepted and forwards to upstream,
    // while the test holds the outer ends, client and server.
    auto [client, accepted] = co_await zelk::testing::TcpPair();
    auto [upstream, server] = co_await zelk::testing::TcpPair();
    auto [ctx, cancelNow] = WithCancel(Context::Background());
    // Shared ownership lets the coroutine below keep the cancel function alive in its own frame.
    // It takes its inputs as parameters rather than captures because captures live in the lambda
    // object, not in the frame.
    auto cancel = std::make_shared<CancelFunc>(std::move(cancelNow));
    const Bytes hello = testing::ClientHello(RandomOf(1));
    // Written before the entry starts: the bytes wait in the socket until it reads them.
    CO_ASSERT_TRUE(co_await client->Write(AsBytes(hello)));
    // The context ends once the hello has gone on to the real server, however long the entry
    // took to get there, and before any hidden record.
    auto relayedThenCancelled = [](netio::ConnPtr server, size_t n,
                                   std::shared_ptr<CancelFunc> cancel) -> netio::Task<Result<Bytes>> {
      // The cancel runs whether or not this read succeeds, so a failed relay cannot leave the
      // entry waiting for ever.
      auto got = co_await ReadN(server, n);
      (*cancel)();
      co_return got;
    };
    // Both tasks run concurrently and the results arrive as a pair. They have to overlap, as the
    // entry returns only after the other task has cancelled its context.
    auto [served, got] = co_await (ServeConnReady(ctx, accepted, upstream, testing::ConfigWith()) &&
                                   relayedThenCancelled(server, hello.size(), cancel));
    CO_ASSERT_FALSE(served);
    EXPECT_EQ(served.error().Message(), "context canceled");
    // The hello went on to the real server, and the relay is over on both sides.
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(*got, hello);
    std::array<std::byte, 1> one;
    // Failed reads at both outer ends show that the entry closed the two connections it was given
    // instead of leaving them open.
    EXPECT_FALSE(co_await server->Read(one));
    EXPECT_FALSE(co_await client->Read(one));
    (void)client->Close();
    (void)server->Close();
  });
}

}  // namespace
}  // namespace zelk::tlsmirror
