#include "kernel/transport/sudoku/crypto/record.h"

#include <cstring>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "kernel/transport/sudoku/obfs/sudoku/labels.h"

namespace zelk::sudoku {
namespace {

constexpr size_t kHeaderSize = 12;

uint32_t LoadBE32(const std::byte* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t LoadBE64(const std::byte* p) { return (uint64_t(LoadBE32(p)) << 32) | LoadBE32(p + 4); }
void StoreBE32(std::byte* p, uint32_t v) {
  for (int i = 3; i >= 0; --i, v >>= 8) p[i] = std::byte(v);
}
void StoreBE64(std::byte* p, uint64_t v) {
  StoreBE32(p, uint32_t(v >> 32));
  StoreBE32(p + 4, uint32_t(v));
}

Result<void> validateBaseKey(std::span<const std::byte> k) {
  if (k.size() < 32) return Failf("need at least 32 bytes, got {}", k.size());
  return {};
}

Result<uint32_t> randomNonZeroUint32() {
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, 4) != 1) return Fail(Error("random source failed"));
    uint32_t v = LoadBE32(reinterpret_cast<const std::byte*>(b));
    if (v != 0 && v != UINT32_MAX) return v;
  }
}

Result<uint64_t> randomNonZeroUint64() {
  for (;;) {
    unsigned char b[8];
    if (RAND_bytes(b, 8) != 1) return Fail(Error("random source failed"));
    uint64_t v = LoadBE64(reinterpret_cast<const std::byte*>(b));
    if (v != 0 && v != UINT64_MAX) return v;
  }
}

Result<std::unique_ptr<RecordAEAD>> newAEADFor(std::span<const std::byte> base, uint32_t epoch,
                                               const std::string& method) {
  if (method != "aes-128-gcm" && method != "chacha20-poly1305") return Failf("unsupported cipher: {}", method);
  auto key = deriveEpochKey(base, epoch, method);
  return RecordAEAD::New(method, key);
}

}  // namespace

std::vector<std::byte> deriveEpochKey(std::span<const std::byte> baseKey, uint32_t epoch, std::string_view method) {
  std::vector<unsigned char> msg(kEpochKeyLabel.begin(), kEpochKeyLabel.end());
  msg.insert(msg.end(), method.begin(), method.end());
  for (int s = 24; s >= 0; s -= 8) msg.push_back(static_cast<unsigned char>(epoch >> s));
  std::vector<std::byte> out(32);
  unsigned int n = 32;
  HMAC(EVP_sha256(), baseKey.data(), int(baseKey.size()), msg.data(), msg.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

RecordConn::RecordConn(netio::ConnPtr conn, std::string method, std::vector<std::byte> baseSend,
                       std::vector<std::byte> baseRecv)
    : WrappedConn(std::move(conn)), method_(std::move(method)), baseSend_(std::move(baseSend)), baseRecv_(std::move(baseRecv)) {}

Result<std::shared_ptr<RecordConn>> NewRecordConn(netio::ConnPtr conn, std::string method,
                                                  std::span<const std::byte> baseSend,
                                                  std::span<const std::byte> baseRecv) {
  if (!conn) return Fail(Error("nil conn"));
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto r = validateBaseKey(baseSend); !r) return Failf("invalid send base key: {}", r.error());
    if (auto r = validateBaseKey(baseRecv); !r) return Failf("invalid recv base key: {}", r.error());
  }
  auto rc = std::make_shared<RecordConn>(std::move(conn), std::move(method),
                                         std::vector<std::byte>(baseSend.begin(), baseSend.end()),
                                         std::vector<std::byte>(baseRecv.begin(), baseRecv.end()));
  if (auto r = rc->resetTrafficState(); !r) return Fail(std::move(r.error()));
  return rc;
}

Result<void> RecordConn::resetTrafficState() {
  auto epoch = randomNonZeroUint32();
  if (!epoch) return Failf("initialize record counters: {}", epoch.error());
  auto seq = randomNonZeroUint64();
  if (!seq) return Failf("initialize record counters: {}", seq.error());
  sendEpoch_ = *epoch;
  sendSeq_ = *seq;
  sendBytes_ = 0;
  sendEpochUpdates_ = 0;
  recvEpoch_ = 0;
  recvSeq_ = 0;
  recvInitialized_ = false;
  return {};
}

Result<void> RecordConn::Rekey(std::span<const std::byte> baseSend, std::span<const std::byte> baseRecv) {
  if (method_ != "none") {
    if (auto r = validateBaseKey(baseSend); !r) return Failf("invalid send base key: {}", r.error());
    if (auto r = validateBaseKey(baseRecv); !r) return Failf("invalid recv base key: {}", r.error());
  }
  baseSend_.assign(baseSend.begin(), baseSend.end());
  baseRecv_.assign(baseRecv.begin(), baseRecv.end());
  auto r = resetTrafficState();
  readOff_ = readEnd_ = 0;
  sendAEAD_.reset();
  recvAEAD_.reset();
  sendAEADEpoch_ = recvAEADEpoch_ = 0;
  return r;
}

Result<void> RecordConn::maybeBumpSendEpochLocked(size_t n) {
  sendBytes_ += int64_t(n);
  if (sendBytes_ < kEpochBytes * int64_t(sendEpochUpdates_ + 1)) return {};
  ++sendEpoch_;
  ++sendEpochUpdates_;
  auto seq = randomNonZeroUint64();
  if (!seq) return Failf("rotate record seq: {}", seq.error());
  sendSeq_ = *seq;
  return {};
}

Result<void> RecordConn::validateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recvInitialized_) return {};
  if (epoch < recvEpoch_) return Failf("replayed epoch: got {} want >={}", epoch, recvEpoch_);
  if (epoch == recvEpoch_ && seq != recvSeq_) {
    return Failf("out of order: epoch={} got={} want={}", epoch, seq, recvSeq_);
  }
  if (epoch - recvEpoch_ > kMaxEpochJump) {
    return Failf("epoch jump too large: got={} want<={}", epoch - recvEpoch_, kMaxEpochJump);
  }
  return {};
}

netio::Task<Result<size_t>> RecordConn::Write(std::span<const std::byte> p) {
  if (!conn_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await conn_->Write(p);
  size_t done = 0;
  while (done < p.size()) {
    if (!sendAEAD_ || sendAEADEpoch_ != sendEpoch_) {
      auto a = newAEADFor(baseSend_, sendEpoch_, method_);
      if (!a) co_return Fail(std::move(a.error()));
      sendAEAD_ = std::move(*a);
      sendAEADEpoch_ = sendEpoch_;
    }
    const size_t chunk = std::min(p.size() - done, kMaxRecordPlaintext);
    const size_t L = kHeaderSize + chunk + RecordAEAD::kTagSize;
    if (writeFrame_.size() < 2 + L) writeFrame_.resize(2 + L);
    std::byte* f = writeFrame_.data();
    f[0] = std::byte(L >> 8);
    f[1] = std::byte(L);
    StoreBE32(f + 2, sendEpoch_);
    StoreBE64(f + 6, sendSeq_);
    ++sendSeq_;
    std::memcpy(f + 2 + kHeaderSize, p.data() + done, chunk);
    std::span<const std::byte> header(f + 2, kHeaderSize);
    if (!sendAEAD_->Seal(header, header, std::span(f + 2 + kHeaderSize, chunk),
                         std::span(f + 2 + kHeaderSize + chunk, RecordAEAD::kTagSize))) {
      co_return Fail(Error("seal failed"));
    }
    auto w = co_await conn_->Write(std::span(writeFrame_).first(2 + L));
    if (!w) co_return Fail(std::move(w.error()));
    done += chunk;
    if (auto r = maybeBumpSendEpochLocked(chunk); !r) co_return Fail(std::move(r.error()));
  }
  co_return p.size();
}

netio::Task<Result<size_t>> RecordConn::Read(std::span<std::byte> p) {
  if (!conn_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await conn_->Read(p);
  if (readOff_ == readEnd_) {
    std::byte len[2];
    if (auto r = co_await netio::ReadFull(*conn_, len); !r) co_return Fail(std::move(r.error()));
    const size_t L = (size_t(len[0]) << 8) | size_t(len[1]);
    if (L < kHeaderSize) co_return Fail(Error("frame too short"));
    if (readFrame_.size() < L) readFrame_.resize(L);
    if (auto r = co_await netio::ReadFull(*conn_, std::span(readFrame_).first(L)); !r) {
      co_return Fail(std::move(r.error()));
    }
    const std::byte* h = readFrame_.data();
    const uint32_t epoch = LoadBE32(h);
    const uint64_t seq = LoadBE64(h + 4);
    if (auto r = validateRecvPosition(epoch, seq); !r) co_return Fail(std::move(r.error()));
    if (!recvAEAD_ || recvAEADEpoch_ != epoch) {
      auto a = newAEADFor(baseRecv_, epoch, method_);
      if (!a) co_return Fail(std::move(a.error()));
      recvAEAD_ = std::move(*a);
      recvAEADEpoch_ = epoch;
    }
    std::span<const std::byte> header(h, kHeaderSize);
    if (L < kHeaderSize + RecordAEAD::kTagSize ||
        !recvAEAD_->Open(header, header, std::span(readFrame_).subspan(kHeaderSize, L - kHeaderSize - RecordAEAD::kTagSize),
                         std::span(readFrame_).subspan(L - RecordAEAD::kTagSize, RecordAEAD::kTagSize))) {
      co_return Failf("decryption failed: epoch={} seq={}: {}", epoch, seq, Error("message authentication failed"));
    }
    recvEpoch_ = epoch;
    recvSeq_ = seq + 1;
    recvInitialized_ = true;
    readOff_ = kHeaderSize;
    readEnd_ = L - RecordAEAD::kTagSize;
    if (readOff_ == readEnd_) co_return Fail(ErrEOF());
  }
  const size_t n = std::min(p.size(), readEnd_ - readOff_);
  std::memcpy(p.data(), readFrame_.data() + readOff_, n);
  readOff_ += n;
  co_return n;
}

Result<void> RecordConn::CloseWrite() {
  if (!conn_->SupportsCloseWrite()) return {};
  return conn_->CloseWrite();
}

}  // namespace zelk::sudoku
