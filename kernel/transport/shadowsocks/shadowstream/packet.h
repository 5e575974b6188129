// The stream-cipher packet form: a fresh IV, then the datagram XORed with its key stream.
#pragma once

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"

namespace zelk::shadowstream {

inline constexpr size_t kMaxPacketSize = 64 * 1024;

// "short buffer" when dst cannot hold IV and payload.
Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext, const Cipher& cipher);
// Decrypts behind the IV in place; returns the payload.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& cipher);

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

}  // namespace zelk::shadowstream
