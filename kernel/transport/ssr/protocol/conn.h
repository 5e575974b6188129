// The adaptors between a plugin's buffer coding and connection reads and writes.
#pragma once

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/ssr/protocol/protocol.h"

namespace zelk::ssr::protocol {

class Conn final : public net::WrappedConn {
 public:
  Conn(netio::ConnPtr c, ProtocolPtr p) : WrappedConn(std::move(c)), protocol_(std::move(p)) {}
  // Waits for a complete frame; the payload beyond p stays for the next read.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // All frames of p leave in one write.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  bool NeedHandshake() const override { return !wrote_; }

 private:
  ProtocolPtr protocol_;
  bool wrote_ = false;
  Bytes decoded_;
  size_t decoded_off_ = 0;
  Bytes under_decoded_;
  Bytes encoded_;  // reused by every write
};

class PacketConn final : public net::WrappedPacketConn {
 public:
  PacketConn(packet::EnhancePacketConnPtr pc, ProtocolPtr p)
      : WrappedPacketConn(std::move(pc)), protocol_(std::move(p)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // Reports p.size() also when the send fails (with the error).
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 private:
  ProtocolPtr protocol_;
};

}  // namespace zelk::ssr::protocol
