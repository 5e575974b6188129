/*
 * Cuts a byte stream into sealed frames on Write, and checks and opens such frames on Read. The
 * two directions keep separate positions, ciphers and buffers, which is what lets one reader run
 * beside one writer. The send position starts at random and moves with each frame; the receive
 * position is learned from the first frame that authenticates and is updated only after a
 * successful open. Ciphers are built on demand, when the epoch needed differs from that of the
 * cached one. With method "none" reads and writes go straight to the wrapped connection.
 */
#include "kernel/transport/sudoku/crypto/record.h"

#include <cstring>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "kernel/transport/sudoku/obfs/sudoku/labels.h"

namespace zelk::sudoku {
namespace {

// Epoch (4) plus sequence number (8). This equals the nonce size of the ciphers, so the header can
// be passed as the nonce unchanged.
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

// Also redraws the all-ones value, so the first step to the next epoch cannot wrap to 0.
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

// An unknown method is reported here, when the first record needs a cipher, and not when the
// connection is created.
Result<std::unique_ptr<RecordAEAD>> newAEADFor(std::span<const std::byte> base, uint32_t epoch,
                                               const std::string& method) {
  if (method != "aes-128-gcm" && method != "chacha20-poly1305") return Failf("unsupported cipher: {}", method);
  auto key = deriveEpochKey(base, epoch, method);
  return RecordAEAD::New(method, key);
}

}  // namespace

std::vector<std::byte> deriveEpochKey(std::span<const std::byte> baseKey, uint32_t epoch, std::string_view method) {
  // With the method in the message, the two ciphers get different keys even for the same base key
  // and epoch.
  std::vector<unsigned char> msg(kEpochKeyLabel.begin(), kEpochKeyLabel.end());
  msg.insert(msg.end(), method.begin(), method.end());
  // Most significant byte first: epoch 0x01020304 is appended as 01 02 03 04.
  for (int s = 24; s >= 0; s -= 8) msg.push_back(static_cast<unsigned char>(epoch >> s));
  std::vector<std::byte> out(32);
  unsigned int n = 32;
  HMAC(EVP_sha256(), baseKey.data(), int(baseKey.size()), msg.data(), msg.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  return out;
}

RecordConn::RecordConn(netio::ConnPtr conn, std::string method, std::vector<std::byte> baseSend,
                       std::vector<std::byte> baseRecv)
    : WrappedConn(std::move(conn)),
      method_(std::move(method)),
      base_send_(std::move(baseSend)),
      base_recv_(std::move(baseRecv)) {}

Result<std::shared_ptr<RecordConn>> NewRecordConn(netio::ConnPtr conn, std::string method,
                                                  std::span<const std::byte> baseSend,
                                                  std::span<const std::byte> baseRecv) {
  if (!conn) return Fail(Error("nil conn"));
  if (method.empty()) method = "chacha20-poly1305";
  // Without encryption the base keys are not used, so they may be empty.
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

// Draws both random numbers before touching a field, so a failed draw leaves the old position as
// it was. Clearing recv_initialized_ lets the next frame set the receive position, whatever its
// epoch and sequence number.
Result<void> RecordConn::resetTrafficState() {
  auto epoch = randomNonZeroUint32();
  if (!epoch) return Failf("initialize record counters: {}", epoch.error());
  auto seq = randomNonZeroUint64();
  if (!seq) return Failf("initialize record counters: {}", seq.error());
  send_epoch_ = *epoch;
  send_seq_ = *seq;
  send_bytes_ = 0;
  send_epoch_updates_ = 0;
  recv_epoch_ = 0;
  recv_seq_ = 0;
  recv_initialized_ = false;
  return {};
}

Result<void> RecordConn::Rekey(std::span<const std::byte> baseSend, std::span<const std::byte> baseRecv) {
  if (method_ != "none") {
    if (auto r = validateBaseKey(baseSend); !r) return Failf("invalid send base key: {}", r.error());
    if (auto r = validateBaseKey(baseRecv); !r) return Failf("invalid recv base key: {}", r.error());
  }
  base_send_.assign(baseSend.begin(), baseSend.end());
  base_recv_.assign(baseRecv.begin(), baseRecv.end());
  auto r = resetTrafficState();
  // Plaintext of an earlier frame that was not yet read is dropped. The ciphers must go too: they
  // are cached by epoch number alone, so if a new epoch happened to match the old one, the old
  // base key would stay in use.
  read_off_ = read_end_ = 0;
  send_aead_.reset();
  recv_aead_.reset();
  send_aead_epoch_ = recv_aead_epoch_ = 0;
  return r;
}

Result<void> RecordConn::maybeBumpSendEpochLocked(size_t n) {
  send_bytes_ += int64_t(n);
  // The limit is cumulative, so overshoot does not add up. With full chunks of 65,507 bytes, 512
  // of them make 33,539,584, just under 33,554,432; the 513th moves the epoch, and the next move
  // is due at a total of 67,108,864.
  if (send_bytes_ < kEpochBytes * int64_t(send_epoch_updates_ + 1)) return {};
  ++send_epoch_;
  ++send_epoch_updates_;
  // The sequence number may jump here because the receiver compares it only within one epoch.
  auto seq = randomNonZeroUint64();
  if (!seq) return Failf("rotate record seq: {}", seq.error());
  send_seq_ = *seq;
  return {};
}

Result<void> RecordConn::validateRecvPosition(uint32_t epoch, uint64_t seq) const {
  if (!recv_initialized_) return {};
  if (epoch < recv_epoch_) return Failf("replayed epoch: got {} want >={}", epoch, recv_epoch_);
  if (epoch == recv_epoch_ && seq != recv_seq_) {
    return Failf("out of order: epoch={} got={} want={}", epoch, seq, recv_seq_);
  }
  // Smaller epochs were refused above, so this unsigned difference cannot wrap.
  if (epoch - recv_epoch_ > kMaxEpochJump) {
    return Failf("epoch jump too large: got={} want<={}", epoch - recv_epoch_, kMaxEpochJump);
  }
  return {};
}

netio::Task<Result<size_t>> RecordConn::Write(std::span<const std::byte> p) {
  if (!conn_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await conn_->Write(p);
  size_t done = 0;
  while (done < p.size()) {
    // True for the first record, after a rekey, and after the epoch has moved, possibly between
    // two chunks of the same call.
    if (!send_aead_ || send_aead_epoch_ != send_epoch_) {
      auto a = newAEADFor(base_send_, send_epoch_, method_);
      if (!a) co_return Fail(std::move(a.error()));
      send_aead_ = std::move(*a);
      send_aead_epoch_ = send_epoch_;
    }
    // The largest chunk gives L = 12 + 65,507 + 16 = 65,535, the most that the two length bytes
    // can hold.
    const size_t chunk = std::min(p.size() - done, kMaxRecordPlaintext);
    const size_t L = kHeaderSize + chunk + RecordAEAD::kTagSize;
    if (write_frame_.size() < 2 + L) write_frame_.resize(2 + L);
    std::byte* f = write_frame_.data();
    f[0] = std::byte(L >> 8);
    f[1] = std::byte(L);
    StoreBE32(f + 2, send_epoch_);
    StoreBE64(f + 6, send_seq_);
    // Advanced before sealing and sending, so a chunk that fails on the way does not leave its
    // nonce to be used again for other data.
    ++send_seq_;
    // Sealing works in place, so the chunk is copied into the frame first and the caller's bytes
    // stay unchanged.
    std::memcpy(f + 2 + kHeaderSize, p.data() + done, chunk);
    std::span<const std::byte> header(f + 2, kHeaderSize);
    if (!send_aead_->Seal(header, header, std::span(f + 2 + kHeaderSize, chunk),
                          std::span(f + 2 + kHeaderSize + chunk, RecordAEAD::kTagSize))) {
      co_return Fail(Error("seal failed"));
    }
    auto w = co_await conn_->Write(std::span(write_frame_).first(2 + L));
    if (!w) co_return Fail(std::move(w.error()));
    done += chunk;
    // Runs after the frame has been written, so the chunk that crosses the limit still belongs to
    // the old epoch and the next one opens the new epoch.
    if (auto r = maybeBumpSendEpochLocked(chunk); !r) co_return Fail(std::move(r.error()));
  }
  co_return p.size();
}

netio::Task<Result<size_t>> RecordConn::Read(std::span<std::byte> p) {
  if (!conn_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await conn_->Read(p);
  // A new frame is read only once the previous one has been handed out in full, since both use
  // read_frame_.
  if (read_off_ == read_end_) {
    std::byte len[2];
    if (auto r = co_await netio::ReadFull(*conn_, len); !r) co_return Fail(std::move(r.error()));
    const size_t L = (size_t(len[0]) << 8) | size_t(len[1]);
    if (L < kHeaderSize) co_return Fail(Error("frame too short"));
    if (read_frame_.size() < L) read_frame_.resize(L);
    if (auto r = co_await netio::ReadFull(*conn_, std::span(read_frame_).first(L)); !r) {
      co_return Fail(std::move(r.error()));
    }
    const std::byte* h = read_frame_.data();
    const uint32_t epoch = LoadBE32(h);
    const uint64_t seq = LoadBE64(h + 4);
    // The header is not authenticated yet. It is only compared here, and the stored position stays
    // put until the frame has been opened.
    if (auto r = validateRecvPosition(epoch, seq); !r) co_return Fail(std::move(r.error()));
    if (!recv_aead_ || recv_aead_epoch_ != epoch) {
      auto a = newAEADFor(base_recv_, epoch, method_);
      if (!a) co_return Fail(std::move(a.error()));
      recv_aead_ = std::move(*a);
      recv_aead_epoch_ = epoch;
    }
    std::span<const std::byte> header(h, kHeaderSize);
    // The length test must come first: for L below 28 the subtractions in the arguments of Open
    // would wrap, and the short circuit keeps them from being evaluated.
    if (L < kHeaderSize + RecordAEAD::kTagSize ||
        !recv_aead_->Open(header, header,
                          std::span(read_frame_).subspan(kHeaderSize, L - kHeaderSize - RecordAEAD::kTagSize),
                          std::span(read_frame_).subspan(L - RecordAEAD::kTagSize, RecordAEAD::kTagSize))) {
      co_return Failf("decryption failed: epoch={} seq={}: {}", epoch, seq, Error("message authentication failed"));
    }
    recv_epoch_ = epoch;
    recv_seq_ = seq + 1;
    recv_initialized_ = true;
    read_off_ = kHeaderSize;
    read_end_ = L - RecordAEAD::kTagSize;
    // A frame that authenticates but carries no plaintext (L = 28) is reported as end of stream;
    // the position has already moved past it.
    if (read_off_ == read_end_) co_return Fail(ErrEOF());
  }
  const size_t n = std::min(p.size(), read_end_ - read_off_);
  std::memcpy(p.data(), read_frame_.data() + read_off_, n);
  read_off_ += n;
  co_return n;
}

// Succeeds without doing anything when the wrapped connection cannot close one direction, which is
// why SupportsCloseWrite can answer true regardless.
Result<void> RecordConn::CloseWrite() {
  if (!conn_->SupportsCloseWrite()) return {};
  return conn_->CloseWrite();
}

}  // namespace zelk::sudoku
