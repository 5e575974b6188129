/*
 * Reads and writes TLS records whose bodies start with a 4-byte tag from a running HMAC. During
 * the handshake, the first ServerHello seeds the chain and mask key; later application-data
 * records are verified, unmasked and handed up with a normal header. In the data phase each
 * direction has its own chain, which takes in every payload and tag, so records must be tagged and
 * checked in wire order. Both readers keep a decoded record and an offset, so a small buffer
 * drains it over several reads.
 */
#include "kernel/transport/shadowtls/v3_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "kernel/transport/shadowtls/v1_copy.h"
#include "kernel/transport/shadowtls/v3_auth.h"

namespace zelk::shadowtls {
namespace {

constexpr size_t kTaggedHeaderLen = kHeaderLen + kTagLen;

// Needs offset <= from.size(), or the unsigned subtraction wraps.
size_t CopyOut(const Bytes& from, size_t& offset, std::span<std::byte> p) {
  size_t n = std::min(p.size(), from.size() - offset);
  std::memcpy(p.data(), from.data() + offset, n);
  offset += n;
  return n;
}

bool TagMatches(std::span<const uint8_t> frame, const std::array<uint8_t, Hmac::kSize>& sum) {
  return std::equal(sum.begin(), sum.begin() + kTagLen, frame.begin() + kHeaderLen);
}

}  // namespace

size_t streamWrapper::TakePending(std::span<std::byte> p) {
  size_t n = CopyOut(pending_, pending_offset_, p);
  // Clearing the drained buffer is what sends the next Read to the connection. A 305-byte frame
  // read through a 64-byte buffer takes four full reads and one of 49.
  if (pending_offset_ == pending_.size()) {
    pending_.clear();
    pending_offset_ = 0;
  }
  return n;
}

netio::Task<Result<size_t>> streamWrapper::Read(std::span<std::byte> p) {
  if (!pending_.empty()) co_return TakePending(p);
  auto read = co_await readFrame(conn_);
  if (!read) co_return Fail(read.error());
  Bytes frame = std::move(*read);
  // Only the first ServerHello seeds the chain; a later one passes through and leaves the keys
  // alone.
  if (frame[0] == kHandshake && IsServerHello(frame) && !read_hmac_) {
    server_random_.assign(frame.begin() + kRandomOffset, frame.begin() + kRandomOffset + kRandomLen);
    read_hmac_ = std::make_shared<Hmac>(password_);
    read_hmac_->Write(server_random_);
    read_hmac_key_ = kdf(password_, server_random_);
    is_tls13_ = isServerHelloSupportTLS13(frame);
    // Below TLS 1.3 the hello alone sets the flag; with 1.3 it waits for a record that verifies.
    authorized_ = !is_tls13_;
  } else if (frame[0] == kApplicationData) {
    // Each application-data record decides the flag anew. One with no payload behind the tag, or
    // one before the ServerHello, is handed up unchanged with the flag off.
    authorized_ = false;
    if (frame.size() > kTaggedHeaderLen && read_hmac_) {
      auto payload = std::span(frame).subspan(kTaggedHeaderLen);
      // The tag covers the masked bytes, so the chain must take the payload before Mask undoes it.
      read_hmac_->Write(payload);
      if (!TagMatches(frame, read_hmac_->Sum())) {
        co_return Fail(Error("shadow-tls v3: HMAC mismatch, possible data corruption"));
      }
      Mask(payload, read_hmac_key_);
      // The record as the handshake server sent it: the header moves over the tag.
      std::copy_n(frame.begin(), 3, frame.begin() + kTagLen);
      // For a 300-byte payload the length bytes become 0x01 and 0x2c, and the frame shrinks from
      // 309 to 305 bytes.
      frame[kTagLen + 3] = uint8_t(payload.size() >> 8);
      frame[kTagLen + 4] = uint8_t(payload.size());
      frame.erase(frame.begin(), frame.begin() + kTagLen);
      authorized_ = true;
    }
  }
  pending_ = std::move(frame);
  co_return TakePending(p);
}

// A frame refused by the first check leaves the chain untouched, but a wrong tag is found only
// after the payload went in. The chain cannot check later records after that.
bool verifyApplicationData(std::span<const uint8_t> frame, Hmac& chain, bool feed) {
  if (frame.size() < kTaggedHeaderLen || frame[0] != kApplicationData || frame[1] != 3 || frame[2] != 3) return false;
  chain.Write(frame.subspan(kTaggedHeaderLen));
  auto sum = chain.Sum();
  if (feed) chain.Write(std::span(sum).first(kTagLen));
  return TagMatches(frame, sum);
}

netio::Task<void> sendAlert(netio::ConnPtr writer) {
  std::array<uint8_t, 31> alert = {kAlert, 3, 3, 0, 26};
  if (RAND_bytes(alert.data() + kHeaderLen, 26) != 1) co_return;
  (void)co_await writer->Write(std::as_bytes(std::span(alert)));
}

netio::Task<void> verifiedConn::Alert() {
  // TryLock does not wait, so a failed read is reported without being held up by a running write;
  // the alert is then skipped.
  if (!write_mu_.TryLock()) co_return;
  notify::AsyncMutex::Guard unlock(&write_mu_);
  co_await sendAlert(conn_);
}

netio::Task<Result<size_t>> verifiedConn::FailWithAlert(Error err) {
  co_await Alert();
  co_return Fail(std::move(err));
}

netio::Task<Result<size_t>> verifiedConn::Read(std::span<std::byte> p) {
  for (;;) {
    if (pending_offset_ < pending_.size()) co_return CopyOut(pending_, pending_offset_, p);
    auto record = co_await reader_.Next(*conn_);
    if (!record) {
      // A deadline keeps the record in progress for the next read; anything else ends it.
      if (!record.error().IsTimeout()) co_await Alert();
      co_return Fail(record.error());
    }
    uint8_t type = (*record)[0];
    if (type == kAlert) co_return Failf("shadow-tls: remote alert: {}", ErrNetClosing());
    if (type == kApplicationData && hmac_ignore_) {
      // Late handshake records are tagged without feeding the tag back, hence false. The first
      // mismatch drops this chain for good, and the same record goes on to the data chain below.
      if (verifyApplicationData(*record, *hmac_ignore_, false)) continue;
      hmac_ignore_.reset();
    }
    if (type != kApplicationData) co_return co_await FailWithAlert(UnexpectedRecordType(type));
    if (!verifyApplicationData(*record, *hmac_verify_, true)) {
      co_return co_await FailWithAlert(Error("shadow-tls: application data verification failed"));
    }
    // A tag-only record carries nothing to hand up; reads always return bytes.
    pending_ = std::move(*record);
    pending_offset_ = kTaggedHeaderLen;
  }
}

netio::Task<Result<size_t>> verifiedConn::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return size_t{0};
  // The lock covers all pieces, so the order in the chain equals the order on the wire.
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard unlock(&write_mu_);
  for (size_t at = 0; at < p.size(); at += kMaxPiece) {
    if (auto w = co_await writeRecord(p.subspan(at, std::min(kMaxPiece, p.size() - at))); !w) co_return Fail(w.error());
  }
  co_return p.size();
}

netio::Task<Result<void>> verifiedConn::writeRecord(std::span<const std::byte> payload) {
  hmac_add_->Write(payload);
  // The tag is taken after the payload and then fed in itself, the order verifyApplicationData
  // follows with feed set. A 5-byte payload gives a record length of 9.
  auto sum = hmac_add_->Sum();
  auto tag = std::span(sum).first(kTagLen);
  hmac_add_->Write(tag);
  auto header = RecordHeader(kApplicationData, payload.size() + kTagLen);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  co_return co_await WriteParts(conn_, header, tag, bytes);
}

}  // namespace zelk::shadowtls
