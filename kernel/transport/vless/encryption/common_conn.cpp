/*
 * Carries a byte stream as sealed records on top of another connection. Write cuts its input into
 * records and puts a pending hello before the first. Read completes what the handshake left open,
 * first the peer's key and then its padding, and serves leftover plaintext before taking another
 * record. Both ends rely on strict record order, because nonces and key changes follow it.
 */
#include "kernel/transport/vless/encryption/common_conn.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "kernel/common/buf/buffer.h"
#include "kernel/transport/vless/encryption/client.h"
#include "kernel/transport/vless/encryption/record.h"
#include "kernel/transport/vless/encryption/xor_conn.h"

namespace zelk::vless::encryption {

Error ErrNewHandshakeNeeded() { return Error("new handshake needed"); }

XorConn& CommonConn::WrapXor(CTRPtr ctr, CTRPtr peer_ctr, size_t out_skip, size_t in_skip) {
  auto x = std::make_shared<XorConn>(conn_, std::move(ctr), std::move(peer_ctr), out_skip, in_skip);
  xor_ = x.get();
  conn_ = std::move(x);
  return *xor_;
}

void CommonConn::ConsumeInput(size_t n) {
  n = std::min(n, input_len_);
  input_off_ += n;
  input_len_ -= n;
}

netio::Task<Result<void>> CommonConn::ReadFull(std::span<std::byte> b) { return netio::ReadFull(*conn_, b); }

netio::Task<Result<void>> CommonConn::WriteOut(std::span<std::byte> b) {
  auto n = xor_ ? co_await xor_->WriteInPlace(b) : co_await conn_->Write(b);
  if (!n) co_return Fail(n.error());
  co_return Result<void>{};
}

netio::Task<Result<size_t>> CommonConn::Write(std::span<const std::byte> b) {
  if (b.empty()) co_return size_t{0};
  auto record = buf::Buffer::New(kWriteBufferSize);
  std::span<std::byte> room = record.FreeBytes();
  for (size_t off = 0; off < b.size();) {
    size_t n = std::min(kMaxPayload, b.size() - off);
    std::span<std::byte> rec = room.first(kHeaderSize + n + kTagSize);
    EncodeHeader(rec, n);
    // Tested before sealing, because Seal then wraps the counter to zero. The record sealed with
    // that zero nonce is the last under the old key, and its header and ciphertext yield the next
    // key, whose counter starts at zero again.
    bool rekey = AEAD->Nonce == kMaxNonce;
    AEAD->Seal(b.subspan(off, n), rec.data() + kHeaderSize, rec.first(kHeaderSize));
    if (rekey) AEAD = NewAEAD(rec, UnitedKey, UseAES);
    off += n;
    Result<void> sent;
    if (!PreWrite.empty()) {
      // The hello must precede the first record, and joining them in one buffer hands both to the
      // layer below in a single call.
      std::vector<std::byte> first(PreWrite.size() + rec.size());
      std::memcpy(first.data(), PreWrite.data(), PreWrite.size());
      std::memcpy(first.data() + PreWrite.size(), rec.data(), rec.size());
      PreWrite.clear();
      sent = co_await WriteOut(first);
    } else {
      sent = co_await WriteOut(rec);
    }
    if (!sent) co_return Fail(sent.error());
  }
  co_return b.size();
}

netio::Task<Result<size_t>> CommonConn::Read(std::span<std::byte> b) {
  if (b.empty()) co_return size_t{0};
  if (!PeerAEAD) {
    std::array<std::byte, 16> peer_random;
    auto r = co_await ReadFull(peer_random);
    if (!r) co_return Fail(r.error());
    PeerAEAD = NewAEAD(peer_random, UnitedKey, UseAES);
    if (xor_) xor_->PeerCTR = NewCTR(UnitedKey, peer_random);
  }
  if (PeerPadding) {
    auto& pad = *PeerPadding;
    auto r = co_await ReadFull(pad);
    if (!r) co_return Fail(r.error());
    auto opened = PeerAEAD->Open(pad, pad.data(), {});
    PeerPadding.reset();
    if (!opened) co_return Fail(opened.error());
  }
  if (input_len_ > 0) {
    size_t n = std::min(b.size(), input_len_);
    std::memcpy(b.data(), raw_input_.data() + input_off_, n);
    ConsumeInput(n);
    co_return n;
  }
  std::array<std::byte, kHeaderSize> h;
  if (auto r = co_await ReadFull(h); !r) co_return Fail(r.error());
  auto len = DecodeHeader(h);
  if (!len) {
    if (Client && IsInvalidHeader(len.error())) {
      // The first 64 bytes of UnitedKey are the forward-secret part stored with the ticket, which
      // lets DropTicket recognize the one this connection used.
      Client->DropTicket(std::span(UnitedKey).first(64));
      co_return Fail(ErrNewHandshakeNeeded());
    }
    co_return Fail(len.error());
  }
  Client.reset();
  size_t l = *len;
  if (raw_input_.size() < l) raw_input_.resize(l);
  std::span<std::byte> sealed(raw_input_.data(), l);
  if (auto r = co_await ReadFull(sealed); !r) co_return Fail(r.error());
  size_t plain = l - kTagSize;
  // If b can hold the whole payload, it is decrypted straight into b; otherwise it is opened in
  // place and the rest is kept. With plain = 1400 and b of 1000 bytes, 1000 are returned and 400
  // wait at offset 1000.
  std::byte* out = b.size() >= plain ? b.data() : raw_input_.data();
  AEADPtr next;
  // The next key comes from the ciphertext, so it has to be derived before Open, which may
  // overwrite those bytes in place.
  if (PeerAEAD->Nonce == kMaxNonce) {
    std::vector<std::byte> ctx(kHeaderSize + l);
    std::memcpy(ctx.data(), h.data(), kHeaderSize);
    std::memcpy(ctx.data() + kHeaderSize, sealed.data(), l);
    next = NewAEAD(ctx, UnitedKey, UseAES);
  }
  auto opened = PeerAEAD->Open(sealed, out, h);
  if (next) PeerAEAD = std::move(next);
  if (!opened) co_return Fail(opened.error());
  if (out == b.data()) co_return plain;
  std::memcpy(b.data(), raw_input_.data(), b.size());
  input_off_ = b.size();
  input_len_ = plain - b.size();
  co_return b.size();
}

}  // namespace zelk::vless::encryption
