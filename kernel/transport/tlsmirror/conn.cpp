/*
 * Carries a byte stream in sealed application-data records among those the mirror relays. Write
 * cuts the caller's bytes into pieces, seals them and inserts them into its own direction; the
 * inbound hook tries to open the peer's application-data records and queues the plaintext of those
 * that open, which Read then hands out. Both paths share a cipher pair made on first use from the
 * primary key and the carrier's randoms, so neither works until the mirror knows those randoms.
 * With watermarking on, each direction's key stream starts at its first hidden record and masks
 * later records.
 */
#include "kernel/transport/tlsmirror/conn.h"

#include <cstring>

#include "kernel/common/runtime/timer.h"
#include "kernel/transport/tlsmirror/labels.h"

namespace zelk::tlsmirror {
namespace {

constexpr size_t kTrailerLen = 4;
constexpr size_t kWatermarkLen = 16;

// Where the masked part of a record is: the last 16 bytes of an alert or application data.
bool Watermarked(const record& rec) {
  // Both ends apply the same test, so their key streams advance together: a 15-byte fragment is
  // skipped by both, a 16-byte one is masked whole.
  return (rec.recordType == kRecordAlert || rec.recordType == kRecordApplicationData) &&
         rec.fragment().size() >= kWatermarkLen;
}

std::span<uint8_t> WatermarkBytes(record& rec) { return rec.fragment().last(kWatermarkLen); }

// Each byte is widened before its shift, since a byte promoted to int and shifted by 24 could
// reach the sign bit.
uint32_t BigEndian32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

}  // namespace

Error ErrInvalidRecordOverhead() { return Error("tlsmirror: invalid tls record overhead"); }

Result<std::shared_ptr<Conn>> Conn::newHiddenConn(const Context& parent, std::shared_ptr<mirrorConn> mirror,
                                                  Bytes primaryKey, bool isServer, Config config) {
  // The delay is drawn once, before anything is built, so a failure here leaves no half-made
  // connection.
  auto delay = config.DeferInstanceDerivedWrite.Duration();
  if (!delay) return Fail(delay.error());
  std::shared_ptr<Conn> c(new Conn());
  std::tie(c->ctx_, c->cancel_) = WithCancel(parent);
  // Lets waits on several signals include the end of ctx_. The callback holds the signal and not
  // the connection, so it does not keep the connection alive.
  c->ctx_.AfterFunc([done = c->ctx_done_] { done->Close(); });
  c->mirror_ = std::move(mirror);
  c->primary_key_ = std::move(primaryKey);
  c->is_server_ = isServer;
  c->config_ = std::move(config);
  c->first_write_delay_ = *delay;
  return c;
}

Conn::~Conn() { (void)Close(); }

std::string_view Conn::sendLabel() const { return is_server_ ? kServerToClient : kClientToServer; }
std::string_view Conn::receiveLabel() const { return is_server_ ? kClientToServer : kServerToClient; }

// The caller holds mu_. Both ciphers are stored only after both were made, so a failure, such as
// randoms not yet known, changes nothing and a later call can try again.
Result<void> Conn::ensureCryptoLocked(std::array<uint8_t, 2> version) {
  if (encryptor_ && decryptor_) return {};
  auto randoms = mirror_->handshakeRandom();
  if (!randoms) return Fail(randoms.error());
  auto [clientRandom, serverRandom] = *randoms;
  auto tx = deriveEncryptionKey(primary_key_, sendLabel(), clientRandom, serverRandom);
  if (!tx) return Fail(tx.error());
  auto rx = deriveEncryptionKey(primary_key_, receiveLabel(), clientRandom, serverRandom);
  if (!rx) return Fail(rx.error());
  auto e = encryptor::New(tx->key, tx->mask);
  if (!e) return Fail(e.error());
  auto d = decryptor::New(rx->key, rx->mask);
  if (!d) return Fail(d.error());
  encryptor_ = std::move(*e);
  decryptor_ = std::move(*d);
  // The first successful caller fixes the version: an inbound record passes its own, while a first
  // Write passes the initial {0, 0}, which becomes {3, 3}.
  protocol_version_ = version == std::array<uint8_t, 2>{0, 0} ? std::array<uint8_t, 2>{3, 3} : version;
  return {};
}

void Conn::applySequenceWatermarkRx(record& rec) {
  if (watermark_rx_ && Watermarked(rec)) watermark_rx_->XOR(WatermarkBytes(rec));
}

netio::Task<Result<bool>> Conn::handleInboundRecord(std::weak_ptr<Conn> weak, record* rec) {
  auto self = weak.lock();
  if (!self) co_return false;
  // Unmasking comes before the trial opening, because the mask covers the end of the record, where
  // the authentication tag lies.
  self->applySequenceWatermarkRx(*rec);
  if (rec->recordType != kRecordApplicationData) co_return false;
  decryptor* d = nullptr;
  {
    std::lock_guard lock(self->mu_);
    if (!self->ensureCryptoLocked(rec->version)) co_return false;
    // The raw pointer may be used after unlocking: the cipher is never replaced once set, and self
    // keeps it alive.
    d = self->decryptor_.get();
  }
  const size_t e = co_await self->mirror_->explicitNonceOverhead();
  auto fragment = rec->fragment();
  if (fragment.size() < e + 8) co_return false;
  auto ciphertext = fragment.subspan(e);
  if (ciphertext.size() < kTagSize) co_return false;
  const size_t len = ciphertext.size() - kTagSize;
  auto plain = buf::Buffer::New(std::max<size_t>(len, 1));
  // A record that does not open is the carrier's: it goes on to its endpoint.
  if (!d->Open(ciphertext, reinterpret_cast<uint8_t*>(plain.FreeBytes().data()))) co_return false;
  (void)plain.Extend(len);
  // Started only after a record has opened, so that first hidden record is itself unmasked,
  // matching the order in handleOutboundRecordTx.
  if (self->config_.SequenceWatermarkingEnabled && !self->watermark_rx_) {
    auto randoms = self->mirror_->handshakeRandom();
    if (randoms) {
      auto ks = newSequenceWatermark(self->primary_key_, self->receiveLabel(), randoms->first, randoms->second);
      if (ks) self->watermark_rx_ = std::move(*ks);
    }
  }
  if (self->config_.TransportLayerPadding.Enabled) {
    if (len < kTrailerLen) co_return true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(plain.Bytes().data());
    const size_t n = BigEndian32(bytes + len - kTrailerLen);
    // The record opened, so it is the peer's and is consumed even when its count is impossible.
    // With len 10, up to 6 bytes can be data: a count of 5 delivers 5 bytes, a count of 7 drops
    // the record.
    if (n > len - kTrailerLen) co_return true;
    plain.Truncate(n);
  }
  if (plain.IsEmpty()) co_return true;
  // A hidden record that nobody will read any more is still the peer's, never the carrier's:
  // it is dropped rather than passed on.
  mekya::Until until{self->ctx_, nullptr, self->mirror_->Done(), std::nullopt};
  (void)co_await self->read_ch_.Push(std::move(plain), until);
  co_return true;
}

Result<bool> Conn::handleOutboundRecordTx(record& rec) {
  if (!config_.SequenceWatermarkingEnabled) return false;
  // Masking precedes the creation of the key stream below, so the first inserted record goes out
  // unmasked and masking begins with the next eligible one.
  if (watermark_tx_ && Watermarked(rec)) watermark_tx_->XOR(WatermarkBytes(rec));
  if (rec.inserted && !watermark_tx_) {
    if (auto randoms = mirror_->handshakeRandom()) {
      auto ks = newSequenceWatermark(primary_key_, sendLabel(), randoms->first, randoms->second);
      if (ks) watermark_tx_ = std::move(*ks);
    }
  }
  return false;
}

Error Conn::waitError(int index) const {
  if (index == 1) return ErrTimeout();
  if (index == 2) return mirror_->ctx().Err().value_or(ErrCanceled());
  return ctx_.Err().value_or(ErrCanceled());
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return 0;
  if (!co_await read_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard guard(&read_mu_);
  // What p could not take stays in read_buffer_ for later calls, so the queue is touched only when
  // the buffer is empty.
  while (read_buffer_.IsEmpty()) {
    read_buffer_.Release();
    mekya::Until until{ctx_, read_deadline_.Wait(), mirror_->Done(), std::nullopt};
    auto [end, plain] = co_await read_ch_.Pop(until);
    switch (end) {
      case mekya::WaitEnd::kItem:
        read_buffer_ = std::move(*plain);
        break;
      case mekya::WaitEnd::kDeadline:
        co_return Fail(waitError(1));
      case mekya::WaitEnd::kGone:
        co_return Fail(waitError(2));
      default:
        co_return Fail(waitError(3));
    }
  }
  co_return read_buffer_.Read(p);
}

netio::Task<Result<void>> Conn::waitWriteReady(std::shared_ptr<notify::Signal> deadline) {
  auto ready = mirror_->Ready(own());
  if (ready->Closed()) co_return Result<void>{};
  // The order is tied to waitError, which maps 1, 2 and 3 to the deadline, the mirror and this
  // connection; reordering would report the wrong error.
  const int index = co_await notify::WaitAny({ready, deadline, mirror_->Done(), ctx_done_});
  if (index == 0) co_return Result<void>{};
  co_return Fail(index == notify::kCanceled ? ErrCanceled() : waitError(index));
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard guard(&write_mu_);
  auto deadline = write_deadline_.Wait();
  if (auto r = co_await waitWriteReady(deadline); !r) co_return Fail(r.error());
  if (first_write_) {
    first_write_ = false;
    if (first_write_delay_ > 0) {
      auto elapsed = notify::Signal::Make();
      auto timer = AfterFunc(std::chrono::nanoseconds(first_write_delay_), [elapsed] { elapsed->Close(); });
      const int index = co_await notify::WaitAny({elapsed, deadline, mirror_->Done(), ctx_done_});
      timer.Stop();
      if (index != 0) co_return Fail(index == notify::kCanceled ? ErrCanceled() : waitError(index));
    }
  }
  std::array<uint8_t, 2> version;
  encryptor* enc = nullptr;
  {
    std::lock_guard lock(mu_);
    if (auto r = ensureCryptoLocked(protocol_version_); !r) co_return Fail(r.error());
    version = protocol_version_;
    enc = encryptor_.get();
  }
  const size_t e = co_await mirror_->explicitNonceOverhead();
  const bool trailer = config_.TransportLayerPadding.Enabled;
  // Signed, so that overheads larger than a fragment give a negative room, caught below, instead
  // of wrapping to a huge size.
  const long room = long(kMaxFragment) - long(e) - long(encryptor::Overhead()) - (trailer ? long(kTrailerLen) : 0);
  if (room <= 0) co_return Fail(ErrInvalidRecordOverhead());
  const auto* bytes = reinterpret_cast<const uint8_t*>(p.data());
  // A write of 2 * room + 1 bytes becomes three records carrying room, room and 1 bytes; an empty
  // one inserts none.
  for (size_t at = 0; at < p.size();) {
    const size_t n = std::min(p.size() - at, size_t(room));
    const size_t plainLen = n + (trailer ? kTrailerLen : 0);
    record rec = record::WithFragment(kRecordApplicationData, version, e + plainLen + encryptor::Overhead());
    rec.inserted = true;
    uint8_t* plain = rec.fragment().data() + e;
    std::memcpy(plain, bytes + at, n);
    if (trailer) {
      // Big-endian count of the data bytes, as BigEndian32 reads it back: n = 300 is stored as 0,
      // 0, 1, 44.
      for (size_t i = 0; i < kTrailerLen; ++i) plain[n + i] = uint8_t(n >> (8 * (kTrailerLen - 1 - i)));
    }
    // Sealed in place; the fragment was sized with Overhead() to spare behind the plaintext.
    enc->Seal(ByteView(plain, plainLen), plain);
    // A failure partway returns the error alone, although earlier pieces may already be queued.
    if (auto r = co_await mirror_->Insert(own(), std::move(rec), ctx_, deadline); !r) co_return Fail(r.error());
    at += n;
  }
  co_return p.size();
}

// May run again, as the destructor calls it too: the recall is taken out under the lock and so
// runs once. It is called unlocked, so it may use the setters without deadlock.
Result<void> Conn::Close() {
  std::function<void()> recall;
  {
    std::lock_guard lock(enrollment_mu_);
    recall = std::exchange(recall_traffic_generator_, nullptr);
  }
  if (recall) recall();
  removeEnrollment();
  cancel_();
  mirror_->CloseAfterDrain(own());
  return {};
}

netio::Addr Conn::LocalAddr() const {
  // Each side reports the leg that leads to its hidden peer.
  return (is_server_ ? mirror_->ClientConn() : mirror_->ServerConn())->LocalAddr();
}

netio::Addr Conn::RemoteAddr() const {
  return (is_server_ ? mirror_->ClientConn() : mirror_->ServerConn())->RemoteAddr();
}

Result<void> Conn::SetReadDeadline(TimePoint t) {
  read_deadline_.Set(t);
  return {};
}

Result<void> Conn::SetWriteDeadline(TimePoint t) {
  write_deadline_.Set(t);
  return {};
}

void Conn::setRecallTrafficGenerator(std::function<void()> recall) {
  std::lock_guard lock(enrollment_mu_);
  recall_traffic_generator_ = std::move(recall);
}

void Conn::setEnrollmentRemove(std::function<void()> remove) {
  {
    std::lock_guard lock(enrollment_mu_);
    if (!enrollment_removed_) {
      enrollment_remove_ = std::move(remove);
      return;
    }
  }
  // Reached only if removal has already happened, and with the lock released.
  if (remove) remove();
}

void Conn::removeEnrollment() {
  std::function<void()> remove;
  {
    std::lock_guard lock(enrollment_mu_);
    // Set even when nothing is stored, so that a removal handed over later runs at once.
    enrollment_removed_ = true;
    remove = std::exchange(enrollment_remove_, nullptr);
  }
  if (remove) remove();
}

}  // namespace zelk::tlsmirror
