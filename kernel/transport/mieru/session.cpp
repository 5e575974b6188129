/*
 * Turns plain reads and writes into sealed segments on a byte stream and back. Write cuts its
 * input into payloads and sends each through WriteSegment; Read pulls segments through
 * ReadSegment, keeps a data segment's payload in pending_ and hands it out piece by piece. Each
 * direction has a cipher and a nonce that moves on by one per sealed block, so both ends must go
 * through the blocks in the same order.
 */
#include "kernel/transport/mieru/session.h"

#include <openssl/rand.h>

#include <algorithm>

namespace zelk::mieru {
namespace {

// Inclusive of max. The sum max + 1 is computed as int, so 255 gives a divisor of 256, not 0. With
// max 15, a random byte of 200 gives 200 % 16 = 8.
uint8_t RandomUpTo(uint8_t max) {
  if (max == 0) return 0;
  uint8_t r = 0;
  RAND_bytes(&r, 1);
  return static_cast<uint8_t>(r % (max + 1));
}

void AppendRandom(std::vector<uint8_t>& b, size_t n) {
  const size_t at = b.size();
  b.resize(at + n);
  if (n > 0) RAND_bytes(b.data() + at, static_cast<int>(n));
}

// Subtracts the smaller from the larger, so the unsigned difference can't wrap. Both are whole
// minutes, so a tolerance of 1 can admit clocks up to 119 seconds apart.
bool TimestampAcceptable(uint32_t ts, uint32_t now) {
  const uint32_t d = ts > now ? ts - now : now - ts;
  return d <= kTimestampToleranceMinutes;
}

}  // namespace

uint32_t MinutesOf(WallClock::time_point t) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count());
}

netio::Task<Result<std::vector<uint8_t>>> ReadBytes(netio::Conn& c, size_t n) {
  std::vector<uint8_t> b(n);
  if (n > 0) {
    if (auto r = co_await netio::ReadFull(c, std::as_writable_bytes(std::span(b))); !r) co_return Fail(r.error());
  }
  co_return b;
}

Session::Session(netio::ConnPtr conn, bool client, uint32_t sessionID, Direction send, Direction recv, NowFunc now,
                 Padding padding)
    : WrappedConn(std::move(conn)),
      client_(client),
      session_id_(sessionID),
      send_(std::move(send)),
      recv_(std::move(recv)),
      now_(std::move(now)),
      padding_(padding) {}

void Session::Rekey(std::unique_ptr<BlockCipher> send, std::unique_ptr<BlockCipher> recv) {
  send_.cipher = std::move(send);
  recv_.cipher = std::move(recv);
}

// Lays out the nonce (first segment only), sealed metadata, prefix padding, sealed payload and
// suffix padding, then writes them at once. The payload length is cut to 16 bits, so callers must
// keep it below 65,536.
netio::Task<Result<void>> Session::WriteSegment(ProtocolType type, std::span<const uint8_t> payload, uint8_t status) {
  Metadata m;
  m.type = type;
  m.timestamp = MinutesOf(now_());
  m.sessionID = session_id_;
  m.seq = send_seq_++;
  m.statusCode = status;
  m.payloadLen = static_cast<uint16_t>(payload.size());
  m.suffixLen = RandomUpTo(padding_.maxSuffix);
  if (IsDataType(type)) m.prefixLen = RandomUpTo(padding_.maxPrefix);
  std::vector<uint8_t> out;
  out.reserve(kNonceSize + kMetadataSize + kTagSize + m.prefixLen + payload.size() + kTagSize + m.suffixLen);
  // Must go out before the first increment: the peer opens the first block with exactly this
  // value.
  if (!send_.nonceOnWire) {
    out.insert(out.end(), send_.nonce.begin(), send_.nonce.end());
    send_.nonceOnWire = true;
  }
  const auto meta = EncodeMetadata(m);
  const size_t metaAt = out.size();
  out.insert(out.end(), meta.begin(), meta.end());
  out.resize(out.size() + kTagSize);
  send_.cipher->Seal(send_.nonce, std::span(out).subspan(metaAt, kMetadataSize + kTagSize));
  IncrementNonce(send_.nonce);
  AppendRandom(out, m.prefixLen);
  // An empty payload has no tag and uses up no nonce; ReadSegment skips the body in the same case,
  // which keeps the two counters equal.
  if (!payload.empty()) {
    const size_t at = out.size();
    out.insert(out.end(), payload.begin(), payload.end());
    out.resize(out.size() + kTagSize);
    send_.cipher->Seal(send_.nonce, std::span(out).subspan(at, payload.size() + kTagSize));
    IncrementNonce(send_.nonce);
  }
  AppendRandom(out, m.suffixLen);
  auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

netio::Task<Result<Session::Segment>> Session::ReadSegment() {
  for (;;) {
    if (!recv_.nonceOnWire) {
      auto n = co_await ReadBytes(*conn_, kNonceSize);
      if (!n) co_return Fail(n.error());
      std::copy(n->begin(), n->end(), recv_.nonce.begin());
      recv_.nonceOnWire = true;
    }
    auto meta = co_await ReadBytes(*conn_, kMetadataSize + kTagSize);
    if (!meta) co_return Fail(meta.error());
    if (!recv_.cipher->Open(recv_.nonce, *meta)) co_return Fail(Error("mieru segment does not authenticate"));
    IncrementNonce(recv_.nonce);
    auto m = DecodeMetadata(std::span<const uint8_t, kMetadataSize>(meta->data(), kMetadataSize));
    if (!m) co_return Fail(m.error());
    // Padding is read only to reach the next block; a length of 0 doesn't touch the connection.
    if (auto pad = co_await ReadBytes(*conn_, m->prefixLen); !pad) co_return Fail(pad.error());
    Segment s{*m, {}};
    if (m->payloadLen > 0) {
      auto body = co_await ReadBytes(*conn_, m->payloadLen + kTagSize);
      if (!body) co_return Fail(body.error());
      if (!recv_.cipher->Open(recv_.nonce, *body)) co_return Fail(Error("mieru segment does not authenticate"));
      IncrementNonce(recv_.nonce);
      body->resize(m->payloadLen);
      s.payload = std::move(*body);
    }
    if (auto pad = co_await ReadBytes(*conn_, m->suffixLen); !pad) co_return Fail(pad.error());
    // Checked last, when the whole segment is consumed and its nonces counted, so skipping it
    // leaves the stream aligned.
    if (!TimestampAcceptable(m->timestamp, MinutesOf(now_()))) continue;
    co_return s;
  }
}

// A data segment with no payload leaves pending_ empty and the loop goes on, so 0 is returned only
// for an empty p.
netio::Task<Result<size_t>> Session::Read(std::span<std::byte> p) {
  while (pending_off_ >= pending_.size()) {
    if (ended_) co_return Fail(ErrEOF());
    auto s = co_await ReadSegment();
    if (!s) co_return Fail(s.error());
    const ProtocolType data = client_ ? ProtocolType::DataServerToClient : ProtocolType::DataClientToServer;
    if (s->meta.type == ProtocolType::CloseSessionRequest || s->meta.type == ProtocolType::CloseSessionResponse) {
      ended_ = true;
      continue;
    }
    if (s->meta.type != data) continue;  // acks carry nothing over TCP
    pending_ = std::move(s->payload);
    pending_off_ = 0;
  }
  const size_t n = std::min(p.size(), pending_.size() - pending_off_);
  std::memcpy(p.data(), pending_.data() + pending_off_, n);
  pending_off_ += n;
  co_return n;
}

// An empty p sends nothing. After a failure the caller isn't told how many bytes had already gone
// out.
netio::Task<Result<size_t>> Session::Write(std::span<const std::byte> p) {
  const ProtocolType type = client_ ? ProtocolType::DataClientToServer : ProtocolType::DataServerToClient;
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  for (size_t at = 0; at < bytes.size(); at += kMaxDataPayload) {
    auto w = co_await WriteSegment(type, bytes.subspan(at, std::min(kMaxDataPayload, bytes.size() - at)));
    if (!w) co_return Fail(w.error());
  }
  co_return p.size();
}

}  // namespace zelk::mieru
