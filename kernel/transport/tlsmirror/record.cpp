/*
 * Cuts TLS records out of a byte stream and puts them back together for sending, without
 * decrypting them. A caller collecting the first record passes its bytes to
 * peekFirstHandshakeRecord until that reports kComplete, and only then to FirstRecordOf. Later
 * records come from readRecord and leave through writeRecord, which both hold fragments to
 * kMaxFragment. copyFlush and writeRawFlush move bytes with no regard to record bounds.
 */
#include "kernel/transport/tlsmirror/record.h"

#include <cstring>

namespace zelk::tlsmirror {
namespace {

std::span<const std::byte> AsStd(ByteView b) { return std::as_bytes(b); }

// The first byte is the high one: 0x40 0x01 gives 0x4001, or 16385.
uint16_t BigEndian16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Error ErrRecordTooLarge() { return Error("tlsmirror: tls record is too large"); }

record record::WithFragment(uint8_t type, std::array<uint8_t, 2> version, size_t n) {
  record r;
  r.recordType = type;
  r.version = version;
  r.wire_.resize(kRecordHeaderLen + n);
  return r;
}

record record::CopyOf(uint8_t type, std::array<uint8_t, 2> version, ByteView fragment) {
  record r;
  r.recordType = type;
  r.version = version;
  r.wire_.reserve(kRecordHeaderLen + fragment.size());
  // wire_ starts out with the five header bytes, so appending puts the fragment right behind them.
  r.wire_.insert(r.wire_.end(), fragment.begin(), fragment.end());
  return r;
}

// The header is rebuilt on each call, so later changes to the type or version are picked up. The
// span points into this record and must not outlive it.
std::span<const uint8_t> record::Wire() {
  const size_t n = wire_.size() - kRecordHeaderLen;
  wire_[0] = recordType;
  wire_[1] = version[0];
  wire_[2] = version[1];
  wire_[3] = static_cast<uint8_t>(n >> 8);
  wire_[4] = static_cast<uint8_t>(n);
  return wire_;
}

Result<FirstRecord> peekFirstHandshakeRecord(ByteView held) {
  // Not even the type is judged before all five header bytes are held.
  if (held.size() < kRecordHeaderLen) return FirstRecord::kNeedMore;
  if (held[0] != kRecordHandshake) return Fail(Error("tlsmirror: unexpected first tls record type"));
  const uint8_t major = held[1], minor = held[2];
  // The minor byte counts only when major is 3: 2.0 and 3.3 pass, 3.4 and 4.0 fail.
  if (major == 0 || major > 3 || (major == 3 && minor > 3)) {
    return Fail(Error("tlsmirror: unexpected first tls record version"));
  }
  const size_t length = BigEndian16(&held[3]);
  if (length > kMaxFragment) return Fail(ErrRecordTooLarge());
  if (held.size() < kRecordHeaderLen + length) return FirstRecord::kNeedMore;
  return FirstRecord::kComplete;
}

record FirstRecordOf(ByteView held) {
  // Nothing is checked here, so held must already have been reported kComplete. Bytes after the
  // first record are left out.
  const size_t length = BigEndian16(&held[3]);
  return record::CopyOf(held[0], {held[1], held[2]}, held.subspan(kRecordHeaderLen, length));
}

netio::Task<Result<record>> readRecord(std::shared_ptr<net::BufferedReader> reader) {
  auto head = co_await reader->Peek(kRecordHeaderLen);
  if (head.error) co_return Fail(*head.error);
  const auto* h = reinterpret_cast<const uint8_t*>(head.bytes.data());
  const size_t length = BigEndian16(h + 3);
  if (length > kMaxFragment) co_return Fail(ErrRecordTooLarge());
  auto whole = co_await reader->Peek(kRecordHeaderLen + length);
  if (whole.error) co_return Fail(*whole.error);
  const auto* w = reinterpret_cast<const uint8_t*>(whole.bytes.data());
  // The fragment is copied before Discard, so the record no longer depends on the reader's bytes.
  record r = record::CopyOf(w[0], {w[1], w[2]}, ByteView(w + kRecordHeaderLen, length));
  (void)co_await reader->Discard(kRecordHeaderLen + length);
  co_return r;
}

netio::Task<Result<void>> writeRecord(netio::ConnPtr dst, record* rec) {
  // This check comes before the write, so a refused record sends nothing. It also keeps the length
  // within the header's two bytes.
  if (rec->fragment().size() > kMaxFragment) co_return Fail(ErrRecordTooLarge());
  auto w = co_await dst->Write(AsStd(rec->Wire()));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> copyFlush(netio::ConnPtr dst, std::shared_ptr<net::BufferedReader> src) {
  std::vector<std::byte> chunk(kRawCopyChunk);
  for (;;) {
    auto n = co_await src->Read(chunk);
    if (!n) {
      if (n.error().Is(ErrorKind::kEof)) co_return Result<void>{};
      co_return Fail(n.error());
    }
    if (auto w = co_await dst->Write(std::span(chunk).first(*n)); !w) co_return Fail(w.error());
  }
}

netio::Task<Result<void>> writeRawFlush(netio::ConnPtr dst, ByteView raw) {
  if (raw.empty()) co_return Result<void>{};
  auto w = co_await dst->Write(AsStd(raw));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

std::optional<Random> ClientHelloRandom(ByteView fragment) {
  // 38 is 4 bytes of handshake header, 2 of version and 32 of random, which therefore starts at
  // offset 6.
  if (fragment.size() < 38 || fragment[0] != 1) return std::nullopt;
  Random r;
  std::memcpy(r.data(), fragment.data() + 6, r.size());
  return r;
}

std::optional<ServerHelloInfo> ParseServerHello(ByteView fragment) {
  if (fragment.size() < 41 || fragment[0] != 2) return std::nullopt;
  const size_t sessionIdLen = fragment[38];
  // The suite follows the session id: with 32 id bytes it sits at offsets 71 and 72, so 73 bytes
  // are needed.
  if (fragment.size() < 41 + sessionIdLen) return std::nullopt;
  ServerHelloInfo info;
  std::memcpy(info.random.data(), fragment.data() + 6, info.random.size());
  info.cipherSuite = BigEndian16(fragment.data() + 39 + sessionIdLen);
  return info;
}

}  // namespace zelk::tlsmirror
