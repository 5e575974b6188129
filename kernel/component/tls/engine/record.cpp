/*
 * Frames, seals and opens TLS records over a transport, or in QUIC mode passes bare handshake
 * bytes and secrets on instead. Incoming bytes collect in in_: a read drops the previous record,
 * fills up to a header, checks it, fills up to the whole record and opens it where it lies.
 * Handshake bytes then gather in hs_ until a message is complete. Outgoing data is cut into
 * records appended to out_, which a flush moves out and writes. A failed write or a fatal alert
 * sets write_failed_, which stops later sends; a protocol error on reading leaves its alert in
 * read_alert_.
 */
#include "kernel/component/tls/engine/record.h"

#include <algorithm>
#include <cstring>

#include "kernel/component/tls/engine/key_schedule.h"
#include "kernel/component/tls/engine/quic.h"

namespace zelk::tls {
namespace {

// The bound on a header's length field, 16384 + 2048 = 18432. With the header that makes 18437
// bytes, so a record that passes CheckHeader fits even the smallest read buffer of 65536.
constexpr size_t kMaxCiphertext = kMaxPlaintext + 2048;

// Moves a buffer's bytes to the start of its region, leaving its free room behind them.
void MoveToFront(buf::Buffer& b) {
  // The length and the region's base are taken before Reset, since both come from the buffer's
  // current position. The old and new places may overlap, hence memmove.
  const size_t n = b.Len();
  std::byte* base = b.Bytes().data() - b.Start();
  std::memmove(base, b.Bytes().data(), n);
  b.Reset();
  (void)b.Extend(n);
}

}  // namespace

// TakeRecord casts whatever byte the peer sent to Alert, so a value outside the cases is expected
// here. It falls through the switch to the empty name, and the caller then prints the number.
std::string_view AlertName(Alert alert) {
  switch (alert) {
    case Alert::kCloseNotify:
      return "close_notify";
    case Alert::kUnexpectedMessage:
      return "unexpected_message";
    case Alert::kBadRecordMac:
      return "bad_record_mac";
    case Alert::kRecordOverflow:
      return "record_overflow";
    case Alert::kHandshakeFailure:
      return "handshake_failure";
    case Alert::kBadCertificate:
      return "bad_certificate";
    case Alert::kUnsupportedCertificate:
      return "unsupported_certificate";
    case Alert::kCertificateRevoked:
      return "certificate_revoked";
    case Alert::kUnknownCA:
      return "unknown_ca";
    case Alert::kAccessDenied:
      return "access_denied";
    case Alert::kInappropriateFallback:
      return "inappropriate_fallback";
    case Alert::kUserCanceled:
      return "user_canceled";
    case Alert::kBadCertificateStatusResponse:
      return "bad_certificate_status_response";
    case Alert::kUnknownPskIdentity:
      return "unknown_psk_identity";
    case Alert::kCertificateRequired:
      return "certificate_required";
    case Alert::kCertificateExpired:
      return "certificate_expired";
    case Alert::kCertificateUnknown:
      return "certificate_unknown";
    case Alert::kIllegalParameter:
      return "illegal_parameter";
    case Alert::kDecodeError:
      return "decode_error";
    case Alert::kDecryptError:
      return "decrypt_error";
    case Alert::kProtocolVersion:
      return "protocol_version";
    case Alert::kInsufficientSecurity:
      return "insufficient_security";
    case Alert::kInternalError:
      return "internal_error";
    case Alert::kMissingExtension:
      return "missing_extension";
    case Alert::kUnsupportedExtension:
      return "unsupported_extension";
    case Alert::kUnrecognizedName:
      return "unrecognized_name";
    case Alert::kNoApplicationProtocol:
      return "no_application_protocol";
  }
  return "";
}

RecordLayer::RecordLayer(netio::ConnPtr raw) : raw_(std::move(raw)), in_(buf::Buffer::New(kReadBufferSize)) {}

RecordLayer::RecordLayer(std::shared_ptr<QuicHandshakeIO> quic) : quic_(std::move(quic)) {}

RecordLayer::~RecordLayer() = default;

namespace {

// Initial -> Handshake -> Application: each new secret of a direction opens the next level.
QuicLevel NextQuicLevel(QuicLevel level) {
  // Application is the last level: a further secret stays on it.
  return level == QuicLevel::kInitial ? QuicLevel::kHandshake : QuicLevel::kApplication;
}

}  // namespace

// In QUIC mode the level moves first, because the secret belongs to the new level, and
// ReadHandshake reads from that level afterwards. In record mode the old cipher is replaced only
// once the new one has been built, so a failure leaves it in place.
Result<void> RecordLayer::InstallReadSecret(const SuiteInfo& suite, ByteView secret) {
  if (quic_) {
    quic_read_level_ = NextQuicLevel(quic_read_level_);
    return quic_->SetSecret(quic_read_level_, true, suite, secret);
  }
  auto c = TrafficCipher(suite, secret, false);
  if (!c) return Fail(c.error());
  read_ = std::move(*c);
  return {};
}

Result<void> RecordLayer::InstallWriteSecret(const SuiteInfo& suite, ByteView secret) {
  if (quic_) {
    quic_write_level_ = NextQuicLevel(quic_write_level_);
    return quic_->SetSecret(quic_write_level_, false, suite, secret);
  }
  auto c = TrafficCipher(suite, secret, true);
  if (!c) return Fail(c.error());
  write_ = std::move(*c);
  return {};
}

Result<void> RecordLayer::InstallEarlySecret(bool read, const SuiteInfo& suite, ByteView secret) {
  if (!quic_) return Fail(Error("tls: early data is taken only over QUIC"));
  // The level is given directly and the stored ones are not touched, so the next Install call
  // still steps on from where the handshake stood.
  return quic_->SetSecret(QuicLevel::kEarlyData, read, suite, secret);
}

// Looks past consumed_, since the last record given out still sits at the front. The length is
// big-endian: bytes 1 and 2 mean 258, so 263 bytes must be there. The header is not validated
// here; that is left to CheckHeader.
bool RecordLayer::WholeRecordBuffered() const {
  auto rest = in_.Bytes().subspan(consumed_);
  if (rest.size() < kRecordHeader) return false;
  size_t len = size_t(uint8_t(rest[3])) << 8 | size_t(uint8_t(rest[4]));
  return rest.size() >= kRecordHeader + len;
}

void RecordLayer::ReleaseIdleBuffer() {
  // Unopened bytes forbid the release, as they exist nowhere else. The last record's data points
  // into this region and ends with it, and consumed_ must return to 0 to match the empty buffer.
  if (in_.IsNull() || in_.Len() != consumed_) return;
  in_ = buf::Buffer();
  consumed_ = 0;
}

// Clamps to 65536 through 266240. The change takes effect when Fill next needs bytes and finds in_
// smaller than this; a buffer that is already larger is kept.
void RecordLayer::SetReadRoom(size_t n) { read_room_ = std::clamp(n, kReadBufferSize, kMaxReadRoom); }

// Takes bytes from just behind the last record and closes the gap, so that record's span stays
// valid. With consumed_ 100, 150 bytes held and room for 30 in p, 30 are copied, the other 20
// slide to offset 100 and the length becomes 120.
size_t RecordLayer::TakeUnprocessed(std::span<std::byte> p) {
  auto rest = in_.Bytes().subspan(consumed_);
  size_t n = std::min(p.size(), rest.size());
  if (n == 0) return 0;
  std::memcpy(p.data(), rest.data(), n);
  std::memmove(rest.data(), rest.data() + n, rest.size() - n);
  in_.Truncate(in_.Len() - n);
  return n;
}

// Notes the alert beside the error but sends nothing. Transport errors and alerts from the peer do
// not pass through here, so they leave read_alert_ as it was.
Error RecordLayer::ReadFailure(Alert alert, std::string message) {
  read_alert_ = alert;
  return Error(std::move(message));
}

Result<void> RecordLayer::Prepend(ByteView bytes) {
  // The bytes must come before anything read from the transport, so they are accepted only while
  // in_ is empty. The buffer is not grown for them.
  if (in_.Len() != 0 || bytes.size() > in_.FreeLen()) return Fail(Error("tls: cannot take back the bytes read"));
  in_.Write(std::as_bytes(std::span(bytes)));
  return {};
}

// Makes the first `need` bytes of in_ available, reading as much as the transport gives.
netio::Task<Result<void>> RecordLayer::Fill(size_t need) {
  // Counts from the front of in_, so DropConsumed has to run first. The region may be replaced or
  // shifted below, which makes pointers taken before a Fill stale.
  if (in_.Len() >= need) co_return Result<void>{};
  // With a capacity of 65536, a record of 16389 bytes that starts at 60000 would end at 76389: the
  // buffer is large enough, but the record has to move to the front.
  if (in_.IsNull() || in_.Cap() < read_room_ || need > in_.Cap()) {
    // Move the partial record to the front of a fresh buffer (a larger one for a bulk reader).
    buf::Buffer fresh = buf::Buffer::New(read_room_);
    fresh.Write(in_.Bytes());
    in_ = std::move(fresh);
  } else if (in_.Start() + need > in_.Cap()) {
    // The buffer is large enough: the partial record moves to its front. A bulk reader meets
    // this once per buffer, and a region beyond the pool's classes taken and freed each time
    // costs an allocation and, once the allocator gives the pages back, their faults.
    MoveToFront(in_);
  }
  // One read may bring more than was needed; the surplus stays in in_ for the following records.
  while (in_.Len() < need) {
    auto r = co_await raw_->ReadBuffer(in_);
    if (!r) {
      // An end of stream inside a record is a truncation and is reported as such. With nothing
      // buffered, the transport's own EOF is passed on.
      if (r.error().Is(ErrorKind::kEof) && in_.Len() != 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(r.error());
    }
  }
  co_return Result<void>{};
}

netio::Task<Result<Record>> RecordLayer::ReadRecord() {
  if (quic_) co_return Fail(Error("tls: a QUIC connection carries no TLS records"));
  DropConsumed();
  if (auto r = co_await Fill(kRecordHeader); !r) co_return Fail(r.error());
  auto len = CheckHeader();
  if (!len) co_return Fail(len.error());
  // The second Fill may move the header just checked, so only the length is carried over and
  // TakeRecord looks up the bytes again.
  if (auto r = co_await Fill(kRecordHeader + *len); !r) co_return Fail(r.error());
  co_return TakeRecord(*len);
}

Result<Record> RecordLayer::ReadBufferedRecord() {
  // This also guarantees the five header bytes that CheckHeader reads without a check of its own.
  if (!WholeRecordBuffered()) return Fail(Error("tls: no whole record buffered"));
  DropConsumed();
  auto len = CheckHeader();
  if (!len) return Fail(len.error());
  return TakeRecord(*len);
}

// Removal waits until the next read because a returned Record points into in_. Clearing consumed_
// keeps the same bytes from being skipped twice.
void RecordLayer::DropConsumed() {
  if (consumed_) {
    (void)in_.Advance(consumed_);
    consumed_ = 0;
  }
}

Result<size_t> RecordLayer::CheckHeader() {
  const uint8_t* h = reinterpret_cast<const uint8_t*>(in_.Bytes().data());
  uint8_t type = h[0];
  size_t len = size_t{h[3]} << 8 | h[4];
  // Types 20 to 23 are ChangeCipherSpec, alert, handshake and application data. Only the major
  // version byte is compared; the minor one may vary.
  if (type < 20 || type > 23 || h[1] != 3) {
    return Fail(ReadFailure(Alert::kDecodeError, "tls: received a record of unknown type"));
  }
  // Checked before the body is read, so a peer's length field cannot make Fill wait for more than
  // the limit.
  if (len > kMaxCiphertext || len == 0) return Fail(ReadFailure(Alert::kRecordOverflow, "tls: oversized record received"));
  return len;
}

Result<Record> RecordLayer::TakeRecord(size_t len) {
  auto rec = Open(len);
  if (!rec) return Fail(rec.error());
  // Set before the alert handling, so that an alert which ends in an error is still dropped by the
  // next read. If Open fails, consumed_ stays 0 and the record remains at the front.
  consumed_ = kRecordHeader + len;
  if (rec->type == ContentType::kAlert) {
    if (rec->data.size() != 2) return Fail(ReadFailure(Alert::kDecodeError, "tls: malformed alert"));
    // The first byte, the level, is not looked at: warnings and fatal alerts alike end the read
    // with an error, and close_notify becomes EOF.
    auto alert = static_cast<Alert>(rec->data[1]);
    if (alert == Alert::kCloseNotify) return Fail(ErrEOF());
    std::string_view name = AlertName(alert);
    if (name.empty()) return Fail(Errorf("remote error: tls: alert({})", rec->data[1]));
    return Fail(Errorf("remote error: tls: {}", name));
  }
  return *rec;
}

// Handles three forms: plaintext, TLS 1.3 with the real type hidden inside, and TLS 1.2 with an
// explicit nonce where the suite has one. The returned span points into in_.
Result<Record> RecordLayer::Open(size_t len) {
  auto* rec = reinterpret_cast<uint8_t*>(in_.Bytes().data());
  auto type = static_cast<ContentType>(rec[0]);
  std::span<uint8_t> body(rec + kRecordHeader, len);
  // Plaintext CCS is allowed in TLS 1.3 between encrypted records.
  if (!read_ || (read_->Tls13() && type == ContentType::kChangeCipherSpec)) {
    if (len > kMaxPlaintext) return Fail(ReadFailure(Alert::kRecordOverflow, "tls: oversized record received"));
    return Record{type, body};
  }
  if (read_->Tls13()) {
    if (type != ContentType::kApplicationData) {
      return Fail(ReadFailure(Alert::kUnexpectedMessage, "tls: unencrypted record after the keys changed"));
    }
    // The lower bound leaves room for the tag and the inner type byte, and keeps the subtraction
    // below from wrapping.
    if (len < kTagSize + 1 || len > kMaxPlaintext + 256 + kTagSize) {
      return Fail(ReadFailure(Alert::kRecordOverflow, "tls: oversized record received"));
    }
    std::span<uint8_t> ct = body.first(len - kTagSize);
    if (!read_->Open(ByteView(rec, kRecordHeader), ct, body.data() + ct.size(), nullptr)) {
      return Fail(ReadFailure(Alert::kBadRecordMac, "tls: bad record MAC"));
    }
    // The plaintext is content, type byte, then zero padding, so the last nonzero byte is the
    // type. For decrypted bytes 104, 105, 23, 0, 0, n goes from 5 to 3, the type is 23 and the
    // data is the first two bytes.
    size_t n = ct.size();
    while (n > 0 && ct[n - 1] == 0) n--;
    if (n == 0) return Fail(ReadFailure(Alert::kUnexpectedMessage, "tls: record without a content type"));
    auto inner = static_cast<ContentType>(ct[n - 1]);
    // Checked again without the padding, since the bound on the sealed length allows 256 bytes
    // more than a plaintext may have.
    if (n - 1 > kMaxPlaintext) return Fail(ReadFailure(Alert::kRecordOverflow, "tls: oversized record received"));
    return Record{inner, ct.first(n - 1)};
  }
  size_t explicit_nonce = read_->ExplicitNonceSize();
  // The first test must come first: the sizes are unsigned, and a short record would wrap in the
  // second.
  if (len < explicit_nonce + kTagSize || len - explicit_nonce - kTagSize > kMaxPlaintext) {
    return Fail(ReadFailure(Alert::kBadRecordMac, "tls: bad record MAC"));
  }
  std::span<uint8_t> ct = body.subspan(explicit_nonce, len - explicit_nonce - kTagSize);
  // TLS 1.2 authenticates the sequence number, type, version and plaintext length, not the
  // header's length, which also counts nonce and tag. The sequence is big-endian: 258 gives aad[6]
  // = 1 and aad[7] = 2.
  uint8_t aad[13];
  uint64_t seq = read_->Sequence();
  for (int i = 0; i < 8; i++) aad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
  aad[8] = rec[0];
  aad[9] = rec[1];
  aad[10] = rec[2];
  aad[11] = static_cast<uint8_t>(ct.size() >> 8);
  aad[12] = static_cast<uint8_t>(ct.size());
  if (!read_->Open(ByteView(aad, 13), ct, ct.data() + ct.size(), body.data())) {
    return Fail(ReadFailure(Alert::kBadRecordMac, "tls: bad record MAC"));
  }
  return Record{type, ct};
}

netio::Task<Result<Bytes>> RecordLayer::ReadHandshake() {
  for (;;) {
    // Buffered bytes are tried before any read, so several messages packed into one record come
    // out one per call.
    if (hs_.size() >= 4) {
      // Three length bytes follow the type: 0, 1, 0 mean 256, so the message is whole at 260
      // bytes. The limit is applied as soon as the header is there, before the body is gathered.
      size_t len = size_t{hs_[1]} << 16 | size_t{hs_[2]} << 8 | hs_[3];
      if (len > kMaxHandshakeMessage) {
        co_return Fail(ReadFailure(Alert::kDecodeError, "tls: handshake message too large"));
      }
      if (hs_.size() >= 4 + len) {
        Bytes msg(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
        hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
        co_return msg;
      }
    }
    if (quic_) {
      auto more = co_await quic_->ReadHandshake(quic_read_level_);
      if (!more) co_return Fail(more.error());
      hs_.insert(hs_.end(), more->begin(), more->end());
      continue;
    }
    auto rec = co_await ReadRecord();
    if (!rec) co_return Fail(rec.error());
    if (rec->type == ContentType::kChangeCipherSpec && ignore_ccs_) {
      // Even an ignored ChangeCipherSpec must be the single byte 1.
      if (rec->data.size() != 1 || rec->data[0] != 1) {
        co_return Fail(ReadFailure(Alert::kUnexpectedMessage, "tls: malformed ChangeCipherSpec"));
      }
      continue;
    }
    if (rec->type != ContentType::kHandshake) {
      co_return Fail(ReadFailure(Alert::kUnexpectedMessage, "tls: unexpected record during the handshake"));
    }
    hs_.insert(hs_.end(), rec->data.begin(), rec->data.end());
  }
}

netio::Task<Result<void>> RecordLayer::ReadChangeCipherSpec() {
  // Leftover handshake bytes came under the old keys and must not run on into messages read after
  // the change.
  if (!hs_.empty())
    co_return Fail(ReadFailure(Alert::kUnexpectedMessage, "tls: unexpected message before ChangeCipherSpec"));
  auto rec = co_await ReadRecord();
  if (!rec) co_return Fail(rec.error());
  if (rec->type != ContentType::kChangeCipherSpec || rec->data.size() != 1 || rec->data[0] != 1) {
    co_return Fail(ReadFailure(Alert::kUnexpectedMessage, "tls: expected ChangeCipherSpec"));
  }
  co_return Result<void>{};
}

// Gives at most one message per call and an empty optional while one is incomplete. If the
// fragment held more, the rest stays in hs_, and a call with an empty fragment takes the next.
Result<std::optional<Bytes>> RecordLayer::TakeHandshakeMessage(ByteView fragment) {
  hs_.insert(hs_.end(), fragment.begin(), fragment.end());
  if (hs_.size() < 4) return std::optional<Bytes>();
  size_t len = size_t{hs_[1]} << 16 | size_t{hs_[2]} << 8 | hs_[3];
  if (len > kMaxHandshakeMessage) return Fail(ReadFailure(Alert::kDecodeError, "tls: handshake message too large"));
  if (hs_.size() < 4 + len) return std::optional<Bytes>();
  Bytes msg(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
  hs_.erase(hs_.begin(), hs_.begin() + static_cast<ptrdiff_t>(4 + len));
  return std::optional<Bytes>(std::move(msg));
}

Result<void> RecordLayer::Queue(ContentType type, ByteView data) {
  if (quic_) {
    // QUIC carries no ChangeCipherSpec (RFC 9001 section 8.4) and no records of other types.
    if (type == ContentType::kChangeCipherSpec) return {};
    if (type != ContentType::kHandshake) return Fail(Error("tls: only handshake messages travel over QUIC"));
    quic_->WriteHandshake(quic_write_level_, data);
    return {};
  }
  // The body runs at least once, so empty data still makes one record. At the default limit, 40000
  // bytes become records of 16384, 16384 and 7232.
  do {
    size_t n = std::min(data.size(), max_fragment_);
    ByteView chunk = data.first(n);
    data = data.subspan(n);
    bool tls13 = write_ && write_->Tls13();
    // TLS 1.3 seals the real content type as one more byte after the data, hence the extra 1.
    size_t overhead = write_ ? write_->Overhead() + (tls13 ? 1 : 0) : 0;
    size_t record = kRecordHeader + n + overhead;
    // Must come before h is taken, since it may replace out_'s region.
    ReserveOut(record);
    uint8_t* h = reinterpret_cast<uint8_t*>(out_.FreeBytes().data());
    uint8_t* payload = h + kRecordHeader + (write_ ? write_->ExplicitNonceSize() : 0);
    if (!write_) std::memcpy(payload, chunk.data(), n);
    size_t body = n + overhead;
    // The header is filled in before sealing because TLS 1.3 authenticates these five bytes. There
    // the outer type always reads application data.
    h[0] = static_cast<uint8_t>(tls13 ? ContentType::kApplicationData : type);
    h[1] = static_cast<uint8_t>(record_version_ >> 8);
    h[2] = static_cast<uint8_t>(record_version_);
    h[3] = static_cast<uint8_t>(body >> 8);
    h[4] = static_cast<uint8_t>(body);
    if (write_) {
      bool ok = false;
      if (tls13) {
        // Sealed straight from the caller's bytes into the record.
        uint8_t inner = static_cast<uint8_t>(type);
        ok = write_->Seal(ByteView(h, kRecordHeader), chunk, payload, &inner, payload + n + 1, nullptr);
      } else {
        uint8_t aad[13];
        uint64_t seq = write_->Sequence();
        for (int i = 0; i < 8; i++) aad[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
        aad[8] = static_cast<uint8_t>(type);
        aad[9] = h[1];
        aad[10] = h[2];
        aad[11] = static_cast<uint8_t>(n >> 8);
        aad[12] = static_cast<uint8_t>(n);
        ok = write_->Seal(ByteView(aad, 13), chunk, payload, nullptr, payload + n, h + kRecordHeader);
      }
      // out_ has not been extended yet, so the failed record is not queued; the chunks sealed
      // before it stay.
      if (!ok) return Fail(Error("tls: cannot seal a record"));
    }
    (void)out_.Extend(record);
  } while (!data.empty());
  return {};
}

void RecordLayer::ReserveOut(size_t n) {
  if (!out_.IsNull() && out_.FreeLen() >= n) return;
  // Sized for exactly what is queued plus n, and the queued records are copied over. Several Queue
  // calls may therefore copy more than once, which WriteApplicationData avoids by reserving ahead.
  auto larger = buf::Buffer::New(out_.Len() + n);
  larger.Write(out_.Bytes());
  out_ = std::move(larger);
}

netio::Task<Result<void>> RecordLayer::Flush() { co_return co_await WriteOut(false); }

netio::Task<Result<void>> RecordLayer::WriteOut(bool keep) {
  if (quic_) co_return co_await quic_->FlushHandshake();
  if (out_.IsEmpty()) co_return Result<void>{};
  if (write_failed_) co_return Fail(ErrNetClosing());
  // The records leave out_ for the write's length: what is queued meanwhile (an alert) takes a
  // region of its own. This one comes back for the next batch, or goes.
  auto sealed = std::move(out_);
  auto w = co_await raw_->Write(sealed.Bytes());
  if (!w) {
    // Part of a record may already be on the wire, and anything sent after it would be misread, so
    // the layer refuses further writes.
    write_failed_ = true;
    co_return Fail(w.error());
  }
  // If something was queued during the write, out_ has a region of its own that must not be
  // overwritten; the old one is then let go.
  if (keep && out_.IsNull()) {
    sealed.Reset();
    out_ = std::move(sealed);
  }
  co_return Result<void>{};
}

netio::Task<Result<void>> RecordLayer::WriteApplicationData(ByteView data) {
  if (write_failed_) co_return Fail(ErrNetClosing());
  // Seal in batches so the scratch stays small and writes stay large. The scratch is sized to
  // the first batch, serves the write's others and goes once the last is written: a pooled
  // region up to the pool's largest class, above it one allocation a write.
  constexpr size_t kRecordsPerBatch = 4;
  const size_t batch = kRecordsPerBatch * max_fragment_;
  const size_t n = std::min(data.size(), batch);
  // The added 1 is TLS 1.3's inner type byte; for TLS 1.2 it is merely a spare byte per record.
  const size_t per_record = kRecordHeader + max_fragment_ + (write_ ? write_->Overhead() + 1 : 0);
  const size_t rest = n % max_fragment_;
  // Full records plus a shorter last one. Without a cipher, 40000 bytes at the default limit need
  // 2 * 16389 + 5 + 7232 = 40015. The limit must not be 0, as it is the divisor.
  ReserveOut(n / max_fragment_ * per_record + (rest ? per_record - max_fragment_ + rest : 0));
  while (!data.empty()) {
    const size_t take = std::min(data.size(), batch);
    if (auto q = Queue(ContentType::kApplicationData, data.first(take)); !q) co_return Fail(q.error());
    data = data.subspan(take);
    // The region is kept while data remains and given up with the last batch. Records queued
    // before this call leave with the first write.
    if (auto f = co_await WriteOut(!data.empty()); !f) co_return Fail(f.error());
  }
  co_return Result<void>{};
}

netio::Task<void> RecordLayer::SendAlert(Alert alert) {
  if (write_failed_) co_return;
  if (quic_) {
    // Set for close_notify too, so in QUIC mode only one alert is ever passed on.
    write_failed_ = true;
    quic_->SendAlert(alert);
    co_return;
  }
  // Level 1 is a warning, used for close_notify; the others go out as level 2, fatal.
  uint8_t body[2] = {static_cast<uint8_t>(alert == Alert::kCloseNotify ? 1 : 2), static_cast<uint8_t>(alert)};
  // Records queued but not yet written are dropped, so the alert goes out without them. Those in a
  // running write have already left out_.
  out_.Release();
  if (Queue(ContentType::kAlert, ByteView(body, 2))) (void)co_await Flush();
  // Set after the flush, because WriteOut would refuse to send the alert otherwise.
  if (alert != Alert::kCloseNotify) write_failed_ = true;
}

}  // namespace zelk::tls
