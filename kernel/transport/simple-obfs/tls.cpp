/*
 * Frames a byte stream so that it looks like a TLS session. Write cuts the data into pieces; the
 * first goes inside the hello that the derived class builds through Hello, the later ones into
 * application-data records. Reading skips the fixed bytes in front of a length, then hands out
 * that many bytes, with remain_ counting what a small buffer left over. The skip counts in the two
 * Read methods mirror the layouts of MakeClientHelloMsg and MakeServerHello, so a change to either
 * layout must be made on both sides.
 */
#include "kernel/transport/simple-obfs/tls.h"

#include <chrono>

#include <openssl/rand.h>

#include "kernel/common/pool/alloc.h"
#include "kernel/ntp/clock.h"

namespace zelk::obfs {
namespace {

// High byte first, as TLS wants it: 323 becomes 01 43. Bits above the 16th are lost, so callers
// have to keep lengths below 65536.
void Put16(std::vector<std::byte>& b, size_t v) {
  b.push_back(std::byte(v >> 8));
  b.push_back(std::byte(v & 0xFF));
}

void PutHex(std::vector<std::byte>& b, std::initializer_list<uint8_t> bytes) {
  for (auto v : bytes) b.push_back(std::byte(v));
}

void PutRandom(std::vector<std::byte>& b, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data() + at), int(n));
}

void PutTime(std::vector<std::byte>& b, std::chrono::system_clock::time_point t) {
  auto now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::byte(now >> shift));
}

void Append(std::vector<std::byte>& b, std::span<const std::byte> p) { b.insert(b.end(), p.begin(), p.end()); }

}  // namespace

std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> data, std::string_view server) {
  size_t d = data.size(), s = server.size();
  std::vector<std::byte> b;
  b.reserve(217 + d + s);
  PutHex(b, {0x16, 0x03, 0x01});
  // The nested lengths each count what follows them. For 100 bytes of data and a name of 11, the
  // total is 328, the record 323, the handshake 319 and the extensions 190.
  Put16(b, 212 + d + s);
  PutHex(b, {0x01, 0x00});
  // The handshake length has three bytes; the zero written just before is the highest of them.
  Put16(b, 208 + d + s);
  PutHex(b, {0x03, 0x03});
  PutTime(b, ntp::Now());
  PutRandom(b, 28);
  b.push_back(std::byte{0x20});
  PutRandom(b, 32);
  PutHex(b, {0x00, 0x38, 0xC0, 0x2C, 0xC0, 0x30, 0x00, 0x9F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0xAA, 0xC0,
             0x2B, 0xC0, 0x2F, 0x00, 0x9E, 0xC0, 0x24, 0xC0, 0x28, 0x00, 0x6B, 0xC0, 0x23, 0xC0, 0x27,
             0x00, 0x67, 0xC0, 0x0A, 0xC0, 0x14, 0x00, 0x39, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x33, 0x00,
             0x9D, 0x00, 0x9C, 0x00, 0x3D, 0x00, 0x3C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0xFF});
  PutHex(b, {0x01, 0x00});
  Put16(b, 79 + d + s);
  // The ticket comes first among the extensions: everything before it has a fixed size, so the
  // server finds its length at offset 140 without parsing.
  PutHex(b, {0x00, 0x23});
  Put16(b, d);
  Append(b, data);
  PutHex(b, {0x00, 0x00});
  // The extension holds a list length, a name type and a name length (5 bytes) before the name,
  // and the list leaves out its own 2-byte length. A name of 11 gives 16, 14 and 11.
  Put16(b, s + 5);
  Put16(b, s + 3);
  b.push_back(std::byte{0});
  Put16(b, s);
  Append(b, std::as_bytes(std::span(server.data(), s)));
  PutHex(b, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  PutHex(b, {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  PutHex(b,
         {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03,
          0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03});
  PutHex(b, {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return b;
}

std::vector<std::byte> MakeServerHello(std::span<const std::byte> data) {
  std::vector<std::byte> b;
  b.reserve(107 + data.size());
  PutHex(b, {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  PutTime(b, std::chrono::system_clock::now());
  PutRandom(b, 28);
  b.push_back(std::byte{0x20});
  PutRandom(b, 32);
  // The extensions length says 0 although 15 bytes follow: peers expect exactly this.
  PutHex(b, {0xCC, 0xA8, 0x00, 0x00, 0x00, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00,
             0x0B, 0x00, 0x02, 0x01, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
  // This length stands at offset 105, where the client's first read expects it.
  Put16(b, data.size());
  Append(b, data);
  return b;
}

netio::Task<Result<size_t>> TLSRecordConn::Write(std::span<const std::byte> p) {
  size_t done = 0;
  // The body runs at least once, so an empty write still sends a hello or an empty record; the
  // reading side passes over the latter.
  do {
    auto piece = p.subspan(done, std::min(kMaxTLSPiece, p.size() - done));
    // FirstWrite gives a reference to the derived class's flag. WritePiece clears it, so the
    // second piece of a long first write already goes out as a record.
    auto w = co_await WritePiece(piece, FirstWrite());
    if (!w) co_return Fail(w.error());
    done += piece.size();
  } while (done < p.size());
  co_return p.size();
}

netio::Task<Result<size_t>> TLSRecordConn::WritePiece(std::span<const std::byte> piece, bool& first) {
  if (first) {
    auto hello = Hello(piece);
    first = false;
    auto w = co_await conn_->Write(hello);
    if (!w) co_return Fail(w.error());
    co_return piece.size();
  }
  auto b = pool::GetBuffer();
  b->WriteByte(std::byte{0x17});
  b->WriteByte(std::byte{0x03});
  b->WriteByte(std::byte{0x03});
  // Pieces are at most 16384 bytes (40 00), so two bytes hold the length.
  b->WriteByte(std::byte(piece.size() >> 8));
  b->WriteByte(std::byte(piece.size() & 0xFF));
  b->Write(piece);
  auto w = co_await conn_->Write(b->Unread());
  // The buffer goes back only after the write has finished, since the write reads from it, and
  // before the error check, so that a failure returns it too.
  pool::PutBuffer(std::move(b));
  if (!w) co_return Fail(w.error());
  co_return piece.size();
}

netio::Task<Result<void>> TLSRecordConn::Discard(size_t n) {
  if (n == 0) co_return Result<void>{};
  auto region = pool::Get(n);
  auto r = co_await netio::ReadFull(*conn_, region.span());
  (void)pool::Put(region);
  co_return r;
}

// Call it only with remain_ at 0, otherwise payload bytes would be taken for a head.
netio::Task<Result<size_t>> TLSRecordConn::ReadRecord(std::span<std::byte> p, size_t skip) {
  if (auto d = co_await Discard(skip); !d) co_return Fail(d.error());
  std::array<std::byte, 2> len_bytes;
  if (auto r = co_await netio::ReadFull(*conn_, len_bytes); !r) co_return Fail(r.error());
  size_t len = size_t(len_bytes[0]) << 8 | size_t(len_bytes[1]);
  if (len == 0) co_return 0;
  if (p.size() < len) {
    // A single read, which may give less than p holds. Of a record of 25 bytes, a read of 10
    // leaves 15 in remain_ for ReadRemain.
    auto n = co_await conn_->Read(p);
    if (!n) co_return Fail(n.error());
    remain_ = len - *n;
    co_return *n;
  }
  // The record fits, so the call waits for all of it and leaves remain_ at 0.
  if (auto r = co_await netio::ReadFull(*conn_, p.first(len)); !r) co_return Fail(r.error());
  co_return len;
}

netio::Task<Result<size_t>> TLSRecordConn::ReadRemain(std::span<std::byte> p) {
  // Bounded by the record, so a large buffer never reaches into the next head.
  size_t n = std::min(p.size(), remain_);
  if (auto r = co_await netio::ReadFull(*conn_, p.first(n)); !r) co_return Fail(r.error());
  remain_ -= n;
  co_return n;
}

// Empty records carry nothing to hand out: reads go on to the next one, since a read returns
// at least one byte.
netio::Task<Result<size_t>> TLSObfs::Read(std::span<std::byte> p) {
  for (;;) {
    Result<size_t> n;
    if (remain_ > 0) {
      n = co_await ReadRemain(p);
    } else if (first_response_) {
      first_response_ = false;
      // 105 is the part of MakeServerHello in front of the data length: 107 fixed bytes less the 2
      // of the length.
      n = co_await ReadRecord(p, 105);
    } else {
      // The type and the two version bytes; the length follows.
      n = co_await ReadRecord(p, 3);
    }
    if (!n || *n > 0) co_return n;
  }
}

netio::Task<Result<void>> TLSObfsServer::SkipOtherExts() {
  // 00 00, name extension length, list length, name type; then the name, read and dropped
  // whole whatever its length, and the five fixed extensions.
  if (auto d = co_await Discard(7); !d) co_return Fail(d.error());
  std::array<std::byte, 2> len_bytes;
  if (auto r = co_await netio::ReadFull(*conn_, len_bytes); !r) co_return Fail(r.error());
  size_t len = size_t(len_bytes[0]) << 8 | size_t(len_bytes[1]);
  // 66 is the sum of the fixed extensions at the end of the client hello: 8 + 14 + 36 + 4 + 4.
  co_return co_await Discard(len + 66);
}

netio::Task<Result<size_t>> TLSObfsServer::Read(std::span<std::byte> p) {
  for (;;) {
    Result<size_t> n;
    if (remain_ > 0) {
      n = co_await ReadRemain(p);
    } else if (first_request_) {
      first_request_ = false;
      // Ends right before the ticket length, so the ticket is read like a record.
      n = co_await ReadRecord(p, 140);
    } else {
      // Reached only when the ticket is used up. Leaving the skip to this point lets the first
      // bytes go out without waiting for the rest of the hello; after an empty ticket the loop
      // comes here within the same call.
      if (!session_ticket_done_) {
        session_ticket_done_ = true;
        if (auto s = co_await SkipOtherExts(); !s) co_return Fail(s.error());
      }
      n = co_await ReadRecord(p, 3);
    }
    if (!n || *n > 0) co_return n;
  }
}

std::shared_ptr<TLSObfs> NewTLSObfs(netio::ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}
std::shared_ptr<TLSObfsServer> NewTLSObfsServer(netio::ConnPtr conn) {
  return std::make_shared<TLSObfsServer>(std::move(conn));
}

}  // namespace zelk::obfs
