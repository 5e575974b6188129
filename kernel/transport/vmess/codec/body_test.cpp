// The body reader against bodies sealed by the body writer, delivered by a scripted connection:
// how many chunks one read opens, and what a failed read or a cut stream leaves behind.
#include <deque>
#include <variant>

#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/body.h"

namespace zelk::vmess::codec {
namespace {

using net::testconn::AsString;

// Reads hand out the scripted pieces in order (cut to the reader's buffer); an Error piece
// fails that one read. After the script, end of stream.
class PiecesConn final : public net::testconn::ScriptConn {
 public:
  std::deque<std::variant<std::string, Error>> pieces;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    ++reads;
    if (pieces.empty()) co_return Fail(ErrEOF());
    if (auto* e = std::get_if<Error>(&pieces.front())) {
      Error err = *e;
      pieces.pop_front();
      co_return Fail(err);
    }
    auto& s = std::get<std::string>(pieces.front());
    size_t n = std::min(p.size(), s.size());
    std::memcpy(p.data(), s.data(), n);
    s.erase(0, n);
    if (s.empty()) pieces.pop_front();
    co_return n;
  }
};

struct Body {
  const char* name;
  BodyParams params;
};

const Body kBodies[] = {
    {"aes-128-gcm, masking, padding",
     {Security::kAes128Gcm,
      OptionChunkStream | OptionChunkMasking | OptionGlobalPadding,
      {std::byte{1}},
      {std::byte{2}}}},
    {"chacha20-poly1305, authenticated length",
     {Security::kChacha20Poly1305,
      OptionChunkStream | OptionChunkMasking | OptionAuthenticatedLength,
      {std::byte{3}},
      {std::byte{4}}}},
    {"legacy", {Security::kLegacy, OptionChunkStream, {std::byte{5}}, {std::byte{6}}}},
    {"none, masking", {Security::kNone, OptionChunkStream | OptionChunkMasking, {}, {std::byte{7}}}},
};

std::string Payload(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

// `chunks` payloads of `size` bytes sealed one chunk each, then the end chunk when `end`;
// returns the wire bytes and the offsets where each chunk starts.
netio::Task<std::pair<std::string, std::vector<size_t>>> Seal(const BodyParams& p, int chunks, size_t size, bool end) {
  auto sink = std::make_shared<net::testconn::WritesConn>();
  BodyWriter w(sink, p);
  for (int i = 0; i < chunks; ++i) (void)co_await w.WriteChunk(utils::AsBytes(Payload(size, size_t(i))));
  if (end) (void)co_await w.WriteEnd();
  std::vector<size_t> starts;
  size_t at = 0;
  for (auto& s : sink->writes) {
    starts.push_back(at);
    at += s.size();
  }
  co_return std::pair{sink->written, starts};
}

std::string Expected(int chunks, size_t size) {
  std::string s;
  for (int i = 0; i < chunks; ++i) s += Payload(size, size_t(i));
  return s;
}

// The wire delivered in pieces of `piece` bytes.
std::shared_ptr<PiecesConn> InPieces(const std::string& wire, size_t piece) {
  auto conn = std::make_shared<PiecesConn>();
  for (size_t at = 0; at < wire.size(); at += piece) conn->pieces.push_back(wire.substr(at, piece));
  return conn;
}

// Reads the body to its clean end, every `period`th read (the first included) into a buffer of
// `first` bytes and the others into one of `other`; what the reads gave.
netio::Task<std::string> ReadTakingTurns(BodyReader* r, size_t first, size_t other, int period) {
  std::vector<std::byte> a(first), b(other);
  std::string got;
  for (int i = 0;; ++i) {
    auto& buf = i % period == 0 ? a : b;
    auto n = co_await r->Read(buf);
    if (!n) {
      EXPECT_EQ(n.error().Kind(), ErrorKind::kEof) << n.error().Message();
      co_return got;
    }
    got += AsString(std::span(buf).first(*n));
  }
}

TEST(VmessBodyReader, OneReadOpensEveryWholeChunk) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [wire, starts] = co_await Seal(body.params, 20, 1000, true);
      auto conn = std::make_shared<PiecesConn>();
      conn->pieces.push_back(wire);
      BodyReader r(conn, body.params);
      std::vector<std::byte> buf(32 * 1024);
      auto n = co_await r.Read(buf);
      CO_ASSERT_TRUE(n);
      EXPECT_TRUE(AsString(std::span(buf).first(*n)) == Expected(20, 1000)) << *n << " bytes";
      EXPECT_EQ(conn->reads, 1);
      auto end = co_await r.Read(buf);
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Kind(), ErrorKind::kEof);
    });
  }
}

// The copy loop reads into 32 KiB first and grows its buffer only on a full read: two 16 KiB
// chunks, framing and all, come in one read of the connection and fill such a buffer whole.
TEST(VmessBodyReader, BuffersOfFullChunksFillWhole) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [wire, starts] = co_await Seal(body.params, 8, kMaxChunkPayload, true);
      auto conn = InPieces(wire, wire.size());
      BodyReader r(conn, body.params);
      std::vector<std::byte> buf(32 * 1024);
      std::string got;
      for (int i = 0; i < 4; ++i) {
        auto n = co_await r.Read(buf);
        CO_ASSERT_TRUE(n);
        EXPECT_EQ(*n, buf.size()) << "read " << i;
        got += AsString(std::span(buf).first(*n));
      }
      EXPECT_EQ(conn->reads, 4);
      auto end = co_await r.Read(buf);
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Kind(), ErrorKind::kEof);
      EXPECT_TRUE(got == Expected(8, kMaxChunkPayload)) << got.size() << " bytes";
    });
  }
}

// A copy loop's bulk buffer (256 KiB) takes sixteen full chunks from one read of the
// connection: the raw region grows with the buffer, framing and padding included.
TEST(VmessBodyReader, ABulkBufferFillsFromOneReadOfTheConnection) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [wire, starts] = co_await Seal(body.params, 20, kMaxChunkPayload, true);
      auto conn = InPieces(wire, wire.size());
      BodyReader r(conn, body.params);
      std::vector<std::byte> buf(256 * 1024);
      auto n = co_await r.Read(buf);
      CO_ASSERT_TRUE(n);
      EXPECT_EQ(*n, buf.size());
      EXPECT_EQ(conn->reads, 1);
      std::string got = AsString(std::span(buf).first(*n));
      auto rest = co_await r.Read(buf);
      CO_ASSERT_TRUE(rest);
      got += AsString(std::span(buf).first(*rest));
      auto end = co_await r.Read(buf);
      CO_ASSERT_FALSE(end);
      EXPECT_EQ(end.error().Kind(), ErrorKind::kEof);
      EXPECT_TRUE(got == Expected(20, kMaxChunkPayload)) << got.size() << " bytes";
    });
  }
}

// Bulk buffers and the relay's small ones take turns while the wire comes in pieces that end
// inside chunks, so that partial chunks cross the ends of the raw region; a cut inside a chunk
// and a tampered tag still end the stream with their errors after the payloads before them.
TEST(VmessBodyReader, BulkReadsKeepChunksWholeAcrossRegionEnds) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      BodyReader r(InPieces((co_await Seal(body.params, 40, kMaxChunkPayload, true)).first, 100000), body.params);
      std::string got = co_await ReadTakingTurns(&r, 256 * 1024, 32 * 1024, 2);
      EXPECT_TRUE(got == Expected(40, kMaxChunkPayload)) << got.size() << " bytes";
    });
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [wire, starts] = co_await Seal(body.params, 20, kMaxChunkPayload, false);
      BodyReader r(InPieces(wire.substr(0, starts[19] + 100), 70000), body.params);
      std::vector<std::byte> buf(256 * 1024);
      std::string got;
      Result<size_t> n;
      while ((n = co_await r.Read(buf))) got += AsString(std::span(buf).first(*n));
      EXPECT_EQ(n.error().Kind(), ErrorKind::kUnexpectedEof) << n.error().Message();
      EXPECT_TRUE(got == Expected(19, kMaxChunkPayload)) << got.size() << " bytes";
    });
  }
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    const auto& p = kBodies[1].params;  // no padding: a chunk ends with its tag
    auto [wire, starts] = co_await Seal(p, 20, kMaxChunkPayload, true);
    wire[starts[17] - 3] ^= 0x01;  // the tag of the 17th chunk
    BodyReader r(InPieces(wire, 90000), p);
    std::vector<std::byte> buf(256 * 1024);
    std::string got;
    Result<size_t> n;
    while ((n = co_await r.Read(buf))) got += AsString(std::span(buf).first(*n));
    EXPECT_EQ(n.error().Message(), "vmess: failed to open chunk");
    EXPECT_TRUE(got == Expected(16, kMaxChunkPayload)) << got.size() << " bytes";
  });
}

// A payload larger than what is left of the buffer waits, its rest handed to the next read of
// any size, before more is read from the connection.
TEST(VmessBodyReader, APayloadThatDoesNotFitWaitsForTheNextRead) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      BodyReader r(InPieces((co_await Seal(body.params, 6, kMaxChunkPayload, true)).first, 7000), body.params);
      std::string got = co_await ReadTakingTurns(&r, kMaxChunkSize, 1, 2);
      EXPECT_TRUE(got == Expected(6, kMaxChunkPayload)) << got.size() << " bytes";
    });
  }
}

TEST(VmessBodyReader, AFailedReadLosesNoBytes) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [wire, starts] = co_await Seal(body.params, 6, 3000, true);
      // Cut inside the fourth chunk's payload, and again inside the sixth's size field.
      size_t cut1 = starts[3] + 100, cut2 = starts[5] + 1;
      auto conn = std::make_shared<PiecesConn>();
      conn->pieces = {wire.substr(0, cut1), ErrTimeout(), wire.substr(cut1, cut2 - cut1), ErrTimeout(),
                      wire.substr(cut2)};
      BodyReader r(conn, body.params);
      std::vector<std::byte> buf(40 * 1024);
      std::string got;
      int timeouts = 0;
      for (;;) {
        auto n = co_await r.Read(buf);
        if (!n) {
          if (n.error().Kind() == ErrorKind::kTimeout) {
            ++timeouts;
            continue;
          }
          EXPECT_EQ(n.error().Kind(), ErrorKind::kEof) << n.error().Message();
          break;
        }
        got += AsString(std::span(buf).first(*n));
      }
      EXPECT_EQ(timeouts, 2);
      EXPECT_TRUE(got == Expected(6, 3000)) << got.size() << " bytes";
    });
  }
}

TEST(VmessBodyReader, AStreamCutInsideAChunkIsAnUnexpectedEnd) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      auto [wire, starts] = co_await Seal(body.params, 3, 2000, false);
      auto conn = std::make_shared<PiecesConn>();
      conn->pieces.push_back(wire.substr(0, starts[2] + 5));
      BodyReader r(conn, body.params);
      std::vector<std::byte> buf(32 * 1024);
      auto n = co_await r.Read(buf);
      CO_ASSERT_TRUE(n);
      EXPECT_TRUE(AsString(std::span(buf).first(*n)) == Expected(2, 2000)) << *n << " bytes";
      auto cut = co_await r.Read(buf);
      CO_ASSERT_FALSE(cut);
      EXPECT_EQ(cut.error().Kind(), ErrorKind::kUnexpectedEof);
    });
  }
}

TEST(VmessBodyReader, AForgedChunkFailsAfterThePayloadsBeforeIt) {
  const auto& p = kBodies[0].params;
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto [wire, starts] = co_await Seal(p, 4, 1500, true);
    wire[starts[2] + 40] ^= 0x01;
    auto conn = std::make_shared<PiecesConn>();
    conn->pieces.push_back(wire);
    BodyReader r(conn, p);
    std::vector<std::byte> buf(32 * 1024);
    auto n = co_await r.Read(buf);
    CO_ASSERT_TRUE(n);
    EXPECT_TRUE(AsString(std::span(buf).first(*n)) == Expected(2, 1500)) << *n << " bytes";
    for (int i = 0; i < 2; ++i) {
      auto bad = co_await r.Read(buf);
      CO_ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().Message(), "vmess: failed to open chunk");
    }
  });
}

// Small buffers and large ones may take turns over one body.
TEST(VmessBodyReader, ReadsOfAnySizeTakeTurns) {
  for (const auto& body : kBodies) {
    SCOPED_TRACE(body.name);
    zelk::testing::RunTask([&]() -> netio::Task<void> {
      BodyReader r(InPieces((co_await Seal(body.params, 30, 1700, true)).first, 5000), body.params);
      std::string got = co_await ReadTakingTurns(&r, 700, 32 * 1024, 3);
      EXPECT_TRUE(got == Expected(30, 1700)) << got.size() << " bytes";
    });
  }
}

}  // namespace
}  // namespace zelk::vmess::codec
