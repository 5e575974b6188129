// The VLESS client: a connection to one destination over a secured transport. The first
// write goes out behind the request header in one write of the transport, the first read
// strips the response header; from then on each direction passes straight through. With the
// flow "xtls-rprx-vision" the connection is handed to the Vision layer.
#pragma once

#include <atomic>
#include <optional>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/transport/vless/protocol.h"

namespace zelk::vless {

// One proxied stream. Reading and writing may run in two tasks at once; each direction's
// header flag belongs to its side.
class Conn final : public net::WrappedConn {
 public:
  Conn(netio::ConnPtr conn, utils::UUID id, std::optional<Addons> addons, DstAddr dst)
      : WrappedConn(std::move(conn)), id_(id), addons_(std::move(addons)), dst_(std::move(dst)) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;
  // The response header is read straight off the transport: its readiness is this one's.
  netio::Task<Result<void>> WaitReadable() override { return conn_->WaitReadable(); }

  bool NeedHandshake() const override { return !sent_.load(std::memory_order_acquire); }
  bool ReaderReplaceable() const override { return received_.load(std::memory_order_acquire); }
  bool WriterReplaceable() const override { return sent_.load(std::memory_order_acquire); }

 private:
  netio::Task<Result<void>> SendRequest(std::span<const std::byte> payload);
  netio::Task<Result<void>> RecvResponse();

  utils::UUID id_;
  std::optional<Addons> addons_;
  DstAddr dst_;
  std::atomic<bool> received_{false};
  std::atomic<bool> sent_{false};
};

// UDP over one VLESS stream: every datagram is a 2-byte big-endian length and the payload.
// The destination was fixed by the request; every datagram read reports `raddr`.
class PacketConn final : public packet::EnhancePacketConn {
 public:
  PacketConn(netio::ConnPtr conn, netio::Addr raddr) : conn_(std::move(conn)), raddr_(std::move(raddr)) {}

  // Ignores `to`. A datagram over 65,535 bytes fails before anything is written.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // A datagram longer than p fails with "short buffer"; its bytes are skipped so the next
  // read starts at the next datagram.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // The datagram in a pooled buffer of its length; an empty one gives a null buffer.
  netio::Task<Result<Datagram>> WaitReadFrom() override;

  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  const netio::ConnPtr& Stream() const { return conn_; }

 private:
  netio::Task<Result<size_t>> ReadLength();

  netio::ConnPtr conn_;
  netio::Addr raddr_;
};

class Client {
 public:
  Client(utils::UUID id, std::optional<Addons> addons) : id_(id), addons_(std::move(addons)) {}

  // The proxied stream to dst over conn; nothing is sent yet. With the Vision flow the
  // result is the Vision layer over it (which fails without a TLS or encryption layer
  // beneath).
  Result<netio::ConnPtr> StreamConn(netio::ConnPtr conn, DstAddr dst) const;
  // Datagrams over a stream opened by StreamConn with UDP set.
  packet::EnhancePacketConnPtr PacketConn(netio::ConnPtr conn, netio::Addr addr) const;

  const utils::UUID& ID() const { return id_; }
  const Addons* GetAddons() const { return addons_ ? &*addons_ : nullptr; }

 private:
  utils::UUID id_;
  std::optional<Addons> addons_;
};

}  // namespace zelk::vless
