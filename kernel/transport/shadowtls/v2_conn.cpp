/*
 * Implements the hashing of the version 2 handshake and the record framing of its data phase. The
 * hashing connections pass bytes through and keep a running HMAC, from which HashCodeOf cuts the
 * code. shadowConn turns writes into application-data records and strips the headers on reads.
 * clientConn builds on it, putting the code in front of its first write and sorting out leftover
 * session records before its first data.
 */
#include "kernel/transport/shadowtls/v2_conn.h"

#include <algorithm>
#include <cstring>

#include "kernel/transport/shadowtls/v1_copy.h"

namespace zelk::shadowtls {

HashCode HashCodeOf(const Hmac& hmac) {
  auto sum = hmac.Sum();
  HashCode code;
  std::copy_n(sum.begin(), kHashLen, code.begin());
  return code;
}

netio::Task<Result<size_t>> hashReadConn::Read(std::span<std::byte> p) {
  auto n = co_await conn_->Read(p);
  // Only the bytes that arrived are hashed, not the whole buffer; the sum would otherwise differ
  // from the writer's.
  if (n && *n > 0) hmac_.Write(p.first(*n));
  co_return n;
}

netio::Task<Result<size_t>> hashWriteConn::Write(std::span<const std::byte> p) {
  // The bytes are hashed before they leave, so a hash code taken while this write is under
  // way already covers them: the client that has read them matches the current code, one
  // that has not yet matches the last one.
  {
    std::lock_guard lock(mu_);
    if (hmac_ && !p.empty()) {
      // The code before the first write covers no bytes and is not kept. After ten writes the
      // current code covers all ten, and earlier_ holds the codes after writes 9 down to 2; the
      // one after write 1 has been dropped.
      if (has_content_) {
        earlier_.push_front(HashCodeOf(*hmac_));
        if (earlier_.size() > kEarlierCodes) earlier_.pop_back();
      }
      hmac_->Write(p);
      has_content_ = true;
    }
  }
  co_return co_await conn_->Write(p);
}

hashWriteConn::Sums hashWriteConn::sums() const {
  std::lock_guard lock(mu_);
  Sums s;
  if (hmac_) s.current = HashCodeOf(*hmac_);
  s.earlier.assign(earlier_.begin(), earlier_.end());
  s.hasContent = has_content_;
  return s;
}

void hashWriteConn::Fallback() {
  std::lock_guard lock(mu_);
  // The missing HMAC is itself the fallback flag. earlier_ and has_content_ stay, so sums() then
  // lacks only the current code.
  hmac_.reset();
}

bool hashWriteConn::FellBack() const {
  std::lock_guard lock(mu_);
  return !hmac_;
}

netio::Task<Result<size_t>> shadowConn::Read(std::span<std::byte> p) {
  while (read_remaining_ == 0) {
    while (read_header_offset_ < kHeaderLen) {
      auto n = co_await conn_->Read(std::span(read_header_).subspan(read_header_offset_));
      if (!n) {
        // An end of stream is clean only between records: after 3 of the 5 header bytes it is
        // reported as unexpected, as it is inside a payload below.
        if (n.error().Is(ErrorKind::kEof) && read_header_offset_ > 0) co_return Fail(ErrUnexpectedEOF());
        co_return Fail(n.error());
      }
      read_header_offset_ += *n;
    }
    read_header_offset_ = 0;
    auto type = static_cast<uint8_t>(read_header_[0]);
    if (type != kApplicationData) co_return Fail(UnexpectedRecordType(type));
    // An empty record carries nothing to hand up; reads always return bytes.
    read_remaining_ = size_t(read_header_[3]) << 8 | size_t(read_header_[4]);
  }
  auto n = co_await conn_->Read(p.first(std::min(read_remaining_, p.size())));
  if (!n) {
    if (n.error().Is(ErrorKind::kEof)) co_return Fail(ErrUnexpectedEOF());
    co_return Fail(n.error());
  }
  read_remaining_ -= *n;
  co_return *n;
}

netio::Task<Result<size_t>> shadowConn::Write(std::span<const std::byte> p) {
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard unlock(&write_mu_);
  co_return co_await WriteLocked(p);
}

// Needs write_mu_ held by the caller, so that the records of one write are not interleaved with
// another's. An empty write still sends one record, made of a header alone.
netio::Task<Result<size_t>> shadowConn::WriteLocked(std::span<const std::byte> p) {
  if (p.empty()) {
    if (auto w = co_await writeRecord(p); !w) co_return Fail(w.error());
    co_return size_t{0};
  }
  for (size_t at = 0; at < p.size(); at += kMaxPiece) {
    if (auto w = co_await writeRecord(p.subspan(at, std::min(kMaxPiece, p.size() - at))); !w) co_return Fail(w.error());
  }
  co_return p.size();
}

netio::Task<Result<void>> shadowConn::writeRecord(std::span<const std::byte> payload) {
  auto header = RecordHeader(kApplicationData, payload.size());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  co_return co_await WriteParts(conn_, header, {}, bytes);
}

netio::Task<Result<size_t>> clientConn::Read(std::span<std::byte> p) {
  // Runs until the first record that the session does not own. That record was read whole, header
  // included, so its payload is served from first_ before later reads go back to the stream.
  while (late_) {
    auto frame = co_await reader_.Next(*conn_);
    if (!frame) co_return Fail(frame.error());
    if (co_await late_->Owns(*frame)) continue;
    late_.reset();
    if ((*frame)[0] != kApplicationData) co_return Fail(UnexpectedRecordType((*frame)[0]));
    first_ = std::move(*frame);
    first_offset_ = kHeaderLen;
  }
  // If that record was empty, the offset already equals its size of 5 and the read falls through
  // to the next record.
  if (first_offset_ < first_.size()) {
    size_t n = std::min(p.size(), first_.size() - first_offset_);
    std::memcpy(p.data(), first_.data() + first_offset_, n);
    first_offset_ += n;
    if (first_offset_ == first_.size()) {
      first_ = Bytes();
      first_offset_ = 0;
    }
    co_return n;
  }
  co_return co_await shadowConn::Read(p);
}

netio::Task<Result<size_t>> clientConn::Write(std::span<const std::byte> p) {
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard unlock(&write_mu_);
  if (!code_) co_return co_await WriteLocked(p);
  auto code = *code_;
  // Cleared before the write is attempted, so the code is sent at most once even if the write
  // fails.
  code_.reset();
  std::vector<std::byte> first(kHashLen + p.size());
  std::memcpy(first.data(), code.data(), kHashLen);
  if (!p.empty()) std::memcpy(first.data() + kHashLen, p.data(), p.size());
  if (auto w = co_await WriteLocked(first); !w) co_return Fail(w.error());
  // The 8 code bytes are left out of the count, since the caller did not supply them.
  co_return p.size();
}

}  // namespace zelk::shadowtls
