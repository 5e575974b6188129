// The AEAD packet form: a fresh salt, then the whole datagram sealed under the all-zero nonce.
#pragma once

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowsocks/shadowaead/cipher.h"

namespace zelk::shadowaead {

inline constexpr size_t kMaxPacketSize = 64 * 1024;

// Writes salt and sealed plaintext into dst; returns the used front of dst. "short buffer"
// when dst cannot hold them.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& cipher);
// Opens pkt into dst, which may be pkt itself from the salt's end on; returns the plaintext.
Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& cipher);

class PacketConn final : public net::WrappedPacketConn {
 public:
  PacketConn(packet::EnhancePacketConnPtr pc, CipherPtr cipher)
      : WrappedPacketConn(std::move(pc)), cipher_(std::move(cipher)) {}

  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 private:
  CipherPtr cipher_;
};

std::shared_ptr<PacketConn> NewPacketConn(netio::PacketConnPtr pc, CipherPtr cipher);

}  // namespace zelk::shadowaead
