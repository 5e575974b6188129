/*
 * Checks the chunk stream, the packet form and the cipher methods against connections that live in
 * memory. Stream tests mostly run in two stages: a Conn writes into a WritesConn, which records
 * the size of each write, then a second Conn with the same cipher reads the recorded bytes back
 * from a ScriptConn. The first stage must have finished, since its bytes become the script of the
 * second. Expected sizes follow from the framing: the salt is a write of its own, and a payload
 * gets 18 bytes in front and 16 behind, 34 in all.
 */
#include "kernel/transport/shadowsocks/shadowaead/stream.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadowaead/aead_evp.h"
#include "kernel/transport/shadowsocks/shadowaead/packet.h"

namespace zelk::shadowaead {
namespace {

using net::testconn::AsBytes;
using net::testconn::ScriptConn;
using net::testconn::WritesConn;

// n also sets the salt length, which the offsets in the tests count on: 16 bytes of key give a
// salt of 16, 32 give 32. A maker that fails is not handled here, so n must suit the method.
CipherPtr Key(Result<CipherPtr> (*make)(std::span<const std::byte>), size_t n) {
  std::vector<std::byte> key(n, std::byte{7});
  return *make(key);
}

std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> b(n);
  // 31 is odd, so the values repeat only after 256 bytes (5, 36, 67, ...), and data shifted by a
  // few bytes shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = std::byte(i * 31 + 5);
  return b;
}

// What the peer reads back from the bytes a writer produced.
std::shared_ptr<Conn> Peer(const std::string& wire, CipherPtr c) {
  return NewConn(std::make_shared<ScriptConn>(std::deque<std::string>{wire}), std::move(c));
}

TEST(AeadStream, LargeWriteIsSplitIntoChunksOneWriteEach) {
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  auto data = Pattern(40000);
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->Write(data);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 40000u);
  });
  // The salt goes first, then 40000 = 2 * 16383 + 7234 in three chunks.
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{16, 16383 + 34, 16383 + 34, 7234 + 34}));
  auto peer = Peer(inner->written, c);
  testing::RunTask([&]() -> netio::Task<void> {
    // 20000 bytes exceed the 16399 that direct decryption asks for, and Read returns after one
    // chunk, so the three sizes show where the writer split.
    std::vector<std::byte> big(20000), got;
    std::vector<size_t> chunks;
    for (int i = 0; i < 3; ++i) {
      auto n = co_await peer->Read(big);
      CO_ASSERT_TRUE(n);
      chunks.push_back(*n);
      got.insert(got.end(), big.begin(), big.begin() + long(*n));
    }
    EXPECT_EQ(chunks, (std::vector<size_t>{16383, 16383, 7234}));
    EXPECT_EQ(got, data);
    auto end = co_await peer->Read(big);
    CO_ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Kind(), ErrorKind::kEof);
  });
}

// A reused stream goes on after its end marker: the next chunk opens with the next nonce.
TEST(AeadStream, ChunkAfterTheZeroChunkOpens) {
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  testing::RunTask([&]() -> netio::Task<void> {
    // The nonces run 0 and 1 for the first chunk, 2 for the marker's length alone, 3 and 4 for the
    // last. If one side counted the marker as two records, the final chunk would not open.
    CO_ASSERT_TRUE(co_await conn->Write(AsBytes("one")));
    CO_ASSERT_TRUE(co_await conn->Write({}));
    CO_ASSERT_TRUE(co_await conn->Write(AsBytes("two")));
  });
  auto peer = Peer(inner->written, c);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100);
    auto one = co_await peer->Read(b);
    CO_ASSERT_TRUE(one);
    auto end = co_await peer->Read(b);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(IsZeroChunk(end.error()));
    auto two = co_await peer->Read(b);
    CO_ASSERT_TRUE(two);
    EXPECT_EQ(net::testconn::AsString(std::span(b).first(*two)), "two");
  });
}

TEST(AeadStream, EmptyWriteIsTheZeroChunk) {
  auto c = Key(Chacha20Poly1305, 32);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->Write({});
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
  });
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{32, 18}));
  auto peer = Peer(inner->written, c);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100);
    auto r = co_await peer->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(IsZeroChunk(r.error()));
  });
}

TEST(AeadStream, ReadFromEndsWithAnEmptyChunk) {
  auto c = Key(AESGCM, 32);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  ScriptConn src({"hello", " world"});
  testing::RunTask([&]() -> netio::Task<void> {
    auto n = co_await conn->ReadFrom(src);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 11);
  });
  // The last 34 bytes are the chunk of length 0: 18 for its sealed length and the 16-byte tag of
  // an empty payload. The returned 11 counts payload only.
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{32, 5 + 34, 6 + 34, 34}));
}

TEST(AeadStream, SmallReadsDrainOneChunkBeforeTheNextInnerRead) {
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  auto data = Pattern(16383);
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await NewConn(inner, c)->Write(data)); });
  auto src = std::make_shared<ScriptConn>(std::deque<std::string>{inner->written});
  auto peer = NewConn(src, c);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(100), got;
    int reads = 0, inner_reads = 0;
    size_t last = 0;
    while (got.size() < data.size()) {
      auto n = co_await peer->Read(b);
      CO_ASSERT_TRUE(n);
      // reads is raised after this test, so the count is taken once the second read is done. If it
      // still holds at the end, the later reads were served from bytes already held.
      if (reads == 1) inner_reads = src->reads;
      ++reads;
      last = *n;
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
    // 163 reads of 100 bytes and one of 83 make up the 16383.
    EXPECT_EQ(reads, 164);
    EXPECT_EQ(last, 83u);
    EXPECT_EQ(src->reads, inner_reads);
    EXPECT_EQ(got, data);
  });
}

// A copy loop waits for bytes before it takes a buffer: chunks the reader holds answer at once,
// else the wait is the inner connection's.
TEST(AeadStream, WaitReadableAsksTheInnerConnectionOnlyWhenNothingIsHeld) {
  // Counts the waits that reach the inner connection and grants each at once.
  struct CountingWaits : ScriptConn {
    using ScriptConn::ScriptConn;
    netio::Task<Result<void>> WaitReadable() override {
      ++waits;
      co_return Result<void>{};
    }
    int waits = 0;
  };
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  auto data = Pattern(3000);
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await NewConn(inner, c)->Write(data)); });
  auto src = std::make_shared<CountingWaits>(std::deque<std::string>{inner->written});
  auto peer = NewConn(src, c);
  testing::RunTask([&]() -> netio::Task<void> {
    CO_ASSERT_TRUE(co_await peer->WaitReadable());  // before the salt
    EXPECT_EQ(src->waits, 1);
    std::vector<std::byte> b(100), got;
    // Waiting does not create the reader, so the first pass asks the inner connection a second
    // time. Its read then opens all 3000 bytes and hands out 100, and the next 29 passes find the
    // rest held.
    while (got.size() < data.size()) {
      CO_ASSERT_TRUE(co_await peer->WaitReadable());
      auto n = co_await peer->Read(b);
      CO_ASSERT_TRUE(n);
      got.insert(got.end(), b.begin(), b.begin() + long(*n));
    }
    EXPECT_EQ(got, data);
    // Only the first read of the chunk needed the inner connection.
    EXPECT_EQ(src->waits, 2);
    CO_ASSERT_TRUE(co_await peer->WaitReadable());
    EXPECT_EQ(src->waits, 3);
  });
}

// Hostile streams end the connection with the record's error and never hand out bytes.
TEST(AeadStream, TruncatedAndForgedStreams) {
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  // The wire is 16 bytes of salt, 18 of sealed length and 516 of sealed payload, 550 in all.
  testing::RunTask([&]() -> netio::Task<void> { CO_ASSERT_TRUE(co_await NewConn(inner, c)->Write(Pattern(500))); });
  const std::string wire = inner->written;
  struct Case {
    const char* name;
    std::string wire;
    ErrorKind kind;
    const char* text;
  };
  std::string forged_len = wire, forged_payload = wire, other_key;
  // Byte 16 is the first of the sealed length, and 16 + 18 + 3 = 37 lies in the payload, so each
  // record is tampered with on its own.
  forged_len[16] ^= 1;
  forged_payload[16 + 18 + 3] ^= 0x40;
  // A cut on a boundary (0, 16 or 34 bytes) reads as plain EOF, because no byte of the next piece
  // had arrived; a cut inside the salt or a record is an unexpected EOF.
  std::vector<Case> cases = {
      {"nothing", "", ErrorKind::kEof, "EOF"},
      {"short salt", wire.substr(0, 9), ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"salt only", wire.substr(0, 16), ErrorKind::kEof, "EOF"},
      {"inside length", wire.substr(0, 16 + 7), ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"before payload", wire.substr(0, 16 + 18), ErrorKind::kEof, "EOF"},
      {"inside payload", wire.substr(0, wire.size() - 1), ErrorKind::kUnexpectedEof, "unexpected EOF"},
      {"forged length", forged_len, ErrorKind::kOther, "cipher: message authentication failed"},
      {"forged payload", forged_payload, ErrorKind::kOther, "cipher: message authentication failed"},
  };
  for (auto& tc : cases) {
    auto peer = Peer(tc.wire, c);
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<std::byte> b(20000);
      auto r = co_await peer->Read(b);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Kind(), tc.kind) << tc.name;
      EXPECT_EQ(r.error().Message(), tc.text) << tc.name;
    });
  }
}

TEST(AeadStream, LengthTopBitsAreIgnored) {
  // A peer that sets the two top bits of a length: the reader masks them away.
  auto c = Key(AESGCM, 16);
  // The chunk is built by hand, because Writer caps a chunk at 16383 bytes and so leaves those
  // bits clear. The wire must start with this same salt, or the reader would derive another
  // subkey.
  std::array<std::byte, 16> salt{};
  auto aead = *c->Encrypter(salt);
  std::array<std::byte, 12> nonce{};
  std::vector<std::byte> chunk(2 + 16 + 3 + 16);
  // The length field reads 0xC003, and masking with 0x3FFF leaves 3.
  chunk[0] = std::byte{0xC0};
  chunk[1] = std::byte{3};
  aead->Seal(nonce, std::span(chunk).first(18));
  IncrementNonce(nonce);
  std::memcpy(chunk.data() + 18, "abc", 3);
  aead->Seal(nonce, std::span(chunk).subspan(18));
  std::string wire(16, '\0');
  wire += net::testconn::AsString(chunk);
  auto peer = Peer(wire, c);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(10);
    auto n = co_await peer->Read(b);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(net::testconn::AsString(std::span(b).first(*n)), "abc");
  });
}

TEST(AeadStream, InPlaceBufferWriteMatchesPlainWrite) {
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  auto data = Pattern(1000);
  testing::RunTask([&]() -> netio::Task<void> {
    // Reserving 18 bytes and writing 1000 leaves 1030 free behind, more than the 16 needed, so
    // WriteBuffer takes the in-place path.
    auto b = buf::Buffer::New(2048);
    CO_ASSERT_TRUE(b.Reserve(Conn::FrontHeadroom()));
    b.Write(data);
    CO_ASSERT_TRUE(co_await conn->WriteBuffer(std::move(b)));
  });
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{16, 1034}));
  auto peer = Peer(inner->written, c);
  testing::RunTask([&]() -> netio::Task<void> {
    auto b = buf::Buffer::New(32768);
    CO_ASSERT_TRUE(co_await peer->ReadBuffer(b));
    EXPECT_EQ(std::vector<std::byte>(b.Bytes().begin(), b.Bytes().end()), data);
  });
}

// A relay buffer takes every whole chunk that one inner read brought, so its one write carries
// them all; a chunk that is not all there yet, or does not fit, waits for the next read, and a
// forged one ends the stream after the chunks before it.
TEST(AeadStream, ReadBufferTakesTheChunksReadAhead) {
  auto c = Key(Chacha20Poly1305, 32);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  std::vector<std::vector<std::byte>> payloads = {Pattern(10000), Pattern(9000), Pattern(8000), Pattern(16383)};
  testing::RunTask([&]() -> netio::Task<void> {
    for (auto& p : payloads) CO_ASSERT_TRUE(co_await conn->Write(p));
  });
  const std::string wire = inner->written;  // salt, then chunks of 34 + payload bytes
  // Start of chunk i on the wire, behind the 32-byte salt: 32, 10066, 19100 and 27134.
  auto chunk_at = [&](size_t i) {
    size_t at = 32;
    for (size_t k = 0; k < i; ++k) at += 34 + payloads[k].size();
    return at;
  };
  std::string forged_third = wire;
  // Five bytes into the third payload: its length still opens, so the failure comes in the
  // payload, after two chunks are already in the buffer.
  forged_third[chunk_at(2) + 18 + 5] ^= 1;
  struct Case {
    const char* name;
    std::deque<std::string> script;
    std::vector<size_t> reads;  // bytes each ReadBuffer delivers; then the end
    const char* end;
  };
  // The whole wire is 43551 bytes and fits the 64 KiB read-ahead, so a single script entry can
  // arrive in one inner read.
  std::vector<Case> cases = {
      // 10000 + 9000 + 8000 fit 32 KiB; the 16,383 bytes of the fourth do not.
      {"one inner read", {wire}, {27000, 16383}, "EOF"},
      // The second chunk is cut by the inner read: it waits, the third comes with it later.
      {"cut second", {wire.substr(0, chunk_at(1) + 100), wire.substr(chunk_at(1) + 100)}, {10000, 17000, 16383}, "EOF"},
      {"forged third", {forged_third}, {19000}, "cipher: message authentication failed"},
  };
  for (auto& tc : cases) {
    auto peer = NewConn(std::make_shared<ScriptConn>(tc.script), c);
    testing::RunTask([&]() -> netio::Task<void> {
      std::vector<size_t> reads;
      std::vector<std::byte> got;
      for (;;) {
        auto b = buf::Buffer::New(32768);
        auto r = co_await peer->ReadBuffer(b);
        if (!r) {
          EXPECT_EQ(r.error().Message(), tc.end) << tc.name;
          break;
        }
        reads.push_back(b.Len());
        got.insert(got.end(), b.Bytes().begin(), b.Bytes().end());
      }
      EXPECT_EQ(reads, tc.reads) << tc.name;
      std::vector<std::byte> want;
      for (auto& p : payloads) want.insert(want.end(), p.begin(), p.end());
      want.resize(got.size());
      EXPECT_EQ(got, want) << tc.name;
    });
  }
}

TEST(AeadMethods, RoundTripAndSameXChachaWire) {
  using Make = Result<CipherPtr> (*)(std::span<const std::byte>);
  std::vector<std::pair<Make, size_t>> methods = {
      {AESGCM, 16},          {AESGCM, 24},          {AESGCM, 32},           {AESCCM, 16},
      {AESCCM, 24},          {AESCCM, 32},          {Chacha20Poly1305, 32}, {XChacha20Poly1305, 32},
      {Chacha8Poly1305, 32}, {XChacha8Poly1305, 32}};
  std::vector<std::byte> salt(32, std::byte{9});
  for (auto [make, n] : methods) {
    auto c = Key(make, n);
    auto data = Pattern(77);
    std::vector<std::byte> sealed(data.begin(), data.end());
    sealed.resize(77 + 16);
    std::array<std::byte, 24> nonce{};
    auto enc = *c->Encrypter(std::span(salt).first(c->SaltSize()));
    enc->Seal(std::span(nonce).first(enc->NonceSize()), sealed);
    auto dec = *c->Decrypter(std::span(salt).first(c->SaltSize()));
    // Open works in place, so a copy is opened and sealed keeps its ciphertext for the forged try
    // below.
    auto copy = sealed;
    EXPECT_TRUE(dec->Open(std::span(nonce).first(dec->NonceSize()), copy));
    EXPECT_EQ(std::vector<std::byte>(copy.begin(), copy.begin() + 77), data);
    sealed[5] ^= std::byte{1};
    EXPECT_FALSE(dec->Open(std::span(nonce).first(dec->NonceSize()), sealed));
  }
  auto seal = [&](Make make) {
    auto c = Key(make, 32);
    std::vector<std::byte> b(40, std::byte{1});
    std::array<std::byte, 24> nonce{};
    (*c->Encrypter(salt))->Seal(nonce, b);
    return b;
  };
  EXPECT_EQ(seal(XChacha8Poly1305), seal(XChacha20Poly1305));
  // Guards against a ChaCha8 method that runs all 20 rounds unnoticed.
  EXPECT_NE(seal(Chacha8Poly1305), seal(Chacha20Poly1305));
  EXPECT_EQ(Chacha20Poly1305(std::vector<std::byte>(16)).error().Message(), "key size error: need 32 bytes");
}

TEST(AeadMethods, ChachaBlockMatchesLibsodiumAtTwentyRounds) {
  // The nonce words are the bytes of n read as little-endian: 0, 0, 0, 9 gives 0x09000000.
  uint32_t key[8], nonce[3] = {0x09000000, 0x4a000000, 0};
  unsigned char kb[32];
  for (int i = 0; i < 32; ++i) kb[i] = uint8_t(i);
  for (int i = 0; i < 8; ++i)
    key[i] = uint32_t(kb[4 * i]) | uint32_t(kb[4 * i + 1]) << 8 | uint32_t(kb[4 * i + 2]) << 16 |
             uint32_t(kb[4 * i + 3]) << 24;
  unsigned char n[12] = {0, 0, 0, 9, 0, 0, 0, 0x4a, 0, 0, 0, 0};
  unsigned char want[64];
  // XOR with 64 zero bytes leaves the bare keystream of the block with counter 1, the counter
  // passed to ChachaBlock.
  crypto_stream_chacha20_ietf_xor_ic(want, std::vector<unsigned char>(64).data(), 64, n, 1, kb);
  std::byte got[64];
  ChachaBlock(key, 1, nonce, 20, got);
  EXPECT_EQ(std::memcmp(got, want, 64), 0);
}

TEST(AeadPacket, PackUnpackAndShortInput) {
  auto c = Key(AESGCM, 32);
  auto data = Pattern(300);
  std::vector<std::byte> a(1000), b(1000);
  // Same data and key twice: each packet draws its own salt, so both the salts and the sealed
  // bytes must differ.
  auto pa = Pack(a, data, *c);
  auto pb = Pack(b, data, *c);
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->size(), 32 + 300 + 16u);
  EXPECT_NE(std::vector<std::byte>(pa->begin(), pa->begin() + 32),
            std::vector<std::byte>(pb->begin(), pb->begin() + 32));
  EXPECT_NE(std::vector<std::byte>(pa->begin() + 32, pa->end()), std::vector<std::byte>(pb->begin() + 32, pb->end()));
  // dst starts right behind the salt and has exactly 300 + 16 bytes, so the packet opens where it
  // lies.
  auto pt = Unpack(pa->subspan(32), *pa, *c);
  ASSERT_TRUE(pt);
  EXPECT_EQ(std::vector<std::byte>(pt->begin(), pt->end()), data);
  std::vector<std::byte> small(40);
  EXPECT_EQ(Unpack(small, *pb, *c).error().Message(), "short buffer");
  std::vector<std::byte> ten(10);
  EXPECT_EQ(Unpack(b, ten, *c).error().Message(), "short packet");
  // 40 bytes cover the 32-byte salt but not the 48 that salt and tag take, so this meets the
  // second length check.
  EXPECT_EQ(Unpack(b, std::span(*pb).first(40), *c).error().Message(), "short packet");
  (*pb)[40] ^= std::byte{1};
  // b holds the packet as well, so here the output overlaps the input from its first byte.
  EXPECT_EQ(Unpack(b, *pb, *c).error().Message(), "cipher: message authentication failed");
  // One byte less than the 348 needed.
  std::vector<std::byte> tight(32 + 300 + 15);
  EXPECT_EQ(Pack(tight, data, *c).error().Message(), "short buffer");
}

}  // namespace
}  // namespace zelk::shadowaead

namespace zelk::shadowaead {
namespace {

// A relay buffer without headroom: its chunks are sealed together and leave in one write.
TEST(AeadStream, RelayBufferGoesOutInOneWrite) {
  auto c = Key(AESGCM, 16);
  auto inner = std::make_shared<WritesConn>();
  auto conn = NewConn(inner, c);
  auto data = Pattern(32768);
  testing::RunTask([&]() -> netio::Task<void> {
    auto b = buf::Buffer::New(32768);
    b.Write(data);
    CO_ASSERT_TRUE(co_await conn->WriteBuffer(std::move(b)));
  });
  // 32768 bytes exceed one chunk, so they split into 16383 + 16383 + 2 and leave as one write of
  // 32870 bytes.
  EXPECT_EQ(inner->Sizes(), (std::vector<size_t>{16, 32768 + 3 * 34}));
  auto peer = Peer(inner->written, c);
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> got(32768);
    // Read returns at most one chunk, so ReadFull has to loop. After the first chunk 16385 bytes
    // of room are left, fewer than 16399, so the second one goes through buf_.
    CO_ASSERT_TRUE(co_await netio::ReadFull(*peer, got));
    EXPECT_EQ(got, data);
  });
}

// Records the datagrams it is asked to send; reads are never made.
class SentPackets final : public netio::PacketConn {
 public:
  std::vector<size_t> sent;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    sent.push_back(p.size());
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

TEST(AeadPacket, OversizedDatagramIsRefusedUnsent) {
  auto inner = std::make_shared<SentPackets>();
  auto pc = NewPacketConn(inner, Key(AESGCM, 32));
  testing::RunTask([&]() -> netio::Task<void> {
    // 65488 + 32 + 16 = 65536 fills kMaxPacketSize exactly; one byte more does not fit.
    std::vector<std::byte> ok(65488), big(65489);
    CO_ASSERT_TRUE(co_await pc->WriteTo(ok, {}));
    auto r = co_await pc->WriteTo(big, {});
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "short buffer");
  });
  // One entry: the larger packet failed in Pack, before the inner connection was called.
  EXPECT_EQ(inner->sent, (std::vector<size_t>{65536}));
}

}  // namespace
}  // namespace zelk::shadowaead
