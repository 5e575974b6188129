/*
 * Encrypts and decrypts single datagrams, each under its own IV, which travels in front of the
 * payload. Pack and UnpackInplace work on plain buffers, and PacketConn applies them around the
 * wrapped connection. No key stream state lasts from one datagram to the next.
 */
#include "kernel/transport/shadowsocks/shadowstream/packet.h"

#include <cstring>

#include <openssl/rand.h>

namespace zelk::shadowstream {

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& cipher) {
  size_t s = cipher.IVSize();
  if (dst.size() < s + plaintext.size()) return Fail(ErrShortBuffer());
  // The IV is drawn straight into the head of dst, where Encrypter reads it back. With a 16-byte
  // IV, 100 bytes of payload make a 116-byte packet.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(dst.data()), int(s)) != 1)
    return Fail(Error("crypto/rand: random source failed"));
  auto ks = cipher.Encrypter(dst.first(s));
  if (!ks) return Fail(ks.error());
  (*ks)->XORKeyStream(dst.data() + s, plaintext.data(), plaintext.size());
  return dst.first(s + plaintext.size());
}

Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& cipher) {
  size_t s = cipher.IVSize();
  // A packet of exactly the IV length passes and gives an empty payload.
  if (pkt.size() < s) return Fail(ErrShortPacket());
  auto ks = cipher.Decrypter(pkt.first(s));
  if (!ks) return Fail(ks.error());
  auto payload = pkt.subspan(s);
  (*ks)->XORKeyStream(payload.data(), payload.data(), payload.size());
  return payload;
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  auto r = co_await pc_->ReadFrom(p);
  if (!r) co_return Fail(r.error());
  auto pt = UnpackInplace(p.first(r->n), *cipher_);
  if (!pt) co_return Fail(pt.error());
  // The caller finds the payload at p[0], so it slides down over the IV; the ranges can overlap,
  // hence memmove. p needs room for the IV as well.
  std::memmove(p.data(), pt->data(), pt->size());
  co_return ReadResult{pt->size(), r->from};
}

netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  auto region = pool::Get(kMaxPacketSize);
  auto pkt = Pack(region.span(), p, *cipher_);
  Result<size_t> w = pkt ? co_await pc_->WriteTo(*pkt, to) : Result<size_t>(Fail(pkt.error()));
  (void)pool::Put(region);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketConn::WaitReadFrom() {
  auto d = co_await pc_->WaitReadFrom();
  if (!d) co_return Fail(d.error());
  auto pt = UnpackInplace(d->data.Bytes(), *cipher_);
  if (!pt) co_return Fail(pt.error());
  // Drops the IV from the front of the datagram, so the payload needs no move.
  if (auto a = d->data.Advance(cipher_->IVSize()); !a) co_return Fail(a.error());
  co_return std::move(*d);
}

std::shared_ptr<PacketConn> NewPacketConn(netio::PacketConnPtr pc, CipherPtr cipher) {
  return std::make_shared<PacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(cipher));
}

}  // namespace zelk::shadowstream
