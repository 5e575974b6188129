/*
 * Seals and opens single datagrams, and wraps a packet connection so that both happen in passing.
 * Pack writes a random salt, derives the AEAD from it and seals behind it; Unpack derives the same
 * AEAD from the salt it finds in front. The connection's read paths hand Unpack the received bytes
 * behind the salt as its output, so decryption needs no second buffer. No nonce or key state is
 * carried from one packet to the next.
 */
#include "kernel/transport/shadowsocks/shadowaead/packet.h"

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "kernel/transport/shadowsocks/shadowaead/stream.h"

namespace zelk::shadowaead {
namespace {

// The nonce can stay constant because each packet gets a subkey from its own salt; callers cut it
// to the cipher's nonce length.
constexpr std::array<std::byte, 32> kZeroNonce{};

}  // namespace

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& cipher) {
  size_t s = cipher.SaltSize();
  if (dst.size() < s + plaintext.size() + kTagSize) return Fail(ErrShortBuffer());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dst.data()), int(s)) != 1)
    return Fail(Error("crypto/rand: random source failed"));
  auto aead = cipher.Encrypter(dst.first(s));
  if (!aead) return Fail(aead.error());
  auto sealed = dst.subspan(s, plaintext.size() + kTagSize);
  // memmove lets plaintext overlap the sealed region, but it must not lie in the first s bytes of
  // dst, which the salt has already overwritten.
  if (!plaintext.empty()) std::memmove(sealed.data(), plaintext.data(), plaintext.size());
  (*aead)->Seal(std::span(kZeroNonce).first((*aead)->NonceSize()), sealed);
  return dst.first(s + sealed.size());
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& cipher) {
  size_t s = cipher.SaltSize();
  if (pkt.size() < s) return Fail(ErrShortPacket());
  auto aead = cipher.Decrypter(pkt.first(s));
  if (!aead) return Fail(aead.error());
  if (pkt.size() < s + kTagSize) return Fail(ErrShortPacket());
  size_t n = pkt.size() - s - kTagSize;
  // With n = 300, a dst of 310 bytes has room for the plaintext but not for the 316 that opening
  // in place needs, so it takes the scratch path.
  if (dst.size() < n + kTagSize) {
    if (dst.size() < n) return Fail(ErrShortBuffer());
    // Opening works in place with the tag behind the data: use a pooled scratch region.
    PooledRegion scratch(n + kTagSize);
    std::memcpy(scratch.span().data(), pkt.data() + s, n + kTagSize);
    if (!(*aead)->Open(std::span(kZeroNonce).first((*aead)->NonceSize()), scratch.span().first(n + kTagSize)))
      return Fail(ErrOpen());
    std::memcpy(dst.data(), scratch.span().data(), n);
    return dst.first(n);
  }
  // The AEAD already exists here, so a dst that overlaps pkt may overwrite its salt.
  if (dst.data() != pkt.data() + s) std::memmove(dst.data(), pkt.data() + s, n + kTagSize);
  if (!(*aead)->Open(std::span(kZeroNonce).first((*aead)->NonceSize()), dst.first(n + kTagSize)))
    return Fail(ErrOpen());
  return dst.first(n);
}

// p receives the ciphertext first, so it must have room for the salt and tag as well as the
// plaintext.
netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  size_t s = cipher_->SaltSize();
  if (p.size() < s) co_return Fail(ErrShortBuffer());
  auto r = co_await pc_->ReadFrom(p);
  if (!r) co_return Fail(r.error());
  auto pt = Unpack(p.subspan(s), p.first(r->n), *cipher_);
  if (!pt) co_return Fail(pt.error());
  std::memmove(p.data(), pt->data(), pt->size());
  co_return ReadResult{pt->size(), r->from};
}

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  PooledRegion buf(kMaxPacketSize);
  auto pkt = Pack(buf.span(), p, *cipher_);
  if (!pkt) co_return Fail(pkt.error());
  auto w = co_await pc_->WriteTo(*pkt, to);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  size_t s = cipher_->SaltSize();
  auto bytes = d->data.Bytes();
  if (bytes.size() < s) co_return Fail(ErrShortPacket());
  auto pt = Unpack(bytes.subspan(s), bytes, *cipher_);
  if (!pt) co_return Fail(pt.error());
  // The salt goes first, so that the length is then counted from the plaintext's start and cuts
  // off the tag.
  if (auto a = d->data.Advance(s); !a) co_return Fail(a.error());
  d->data.Truncate(pt->size());
  co_return std::move(*d);
}

std::shared_ptr<PacketConn> NewPacketConn(netio::PacketConnPtr pc, CipherPtr cipher) {
  return std::make_shared<PacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(cipher));
}

}  // namespace zelk::shadowaead
