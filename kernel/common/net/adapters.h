// Small adapters that give a connection one extra property: a response read only at the
// first read (early data), an owner kept alive, a packet connection bound to one peer seen
// as a stream, an address with a name of the caller's choice.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/conn.h"

namespace zelk::net {

// A connection whose peer's response to a request already sent is read and checked only at
// the first read, so a client sends its first payload together with its request. Writes
// never wait for the response.
class EarlyConn final : public netio::Conn {
 public:
  using ResponseFunc = std::function<netio::Task<Result<void>>()>;
  EarlyConn(netio::ConnPtr conn, ResponseFunc response);

  // Runs the response operation once (concurrent callers wait for it); every call returns
  // its outcome.
  netio::Task<Result<void>> Response();
  // The response was read and accepted.
  bool Success() const;
  // While the response is pending or failed, a copy loop should ask again later.
  bool ReaderPossiblyReplaceable() const { return !Success(); }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override { return conn_->WriteBuffer(std::move(b)); }
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }
  netio::ConnPtr Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  enum class Phase { kIdle, kRunning, kDone };
  netio::ConnPtr conn_;
  ResponseFunc response_;
  mutable std::mutex mu_;
  Phase phase_ = Phase::kIdle;
  std::optional<Error> err_;
  std::shared_ptr<notify::Signal> done_ = notify::Signal::Make();
};

std::shared_ptr<EarlyConn> NewEarlyConn(netio::ConnPtr conn, EarlyConn::ResponseFunc response);

// Keeps `ref` (whatever would tear down what conn runs over: the adapter, a transport
// client) alive for the wrapper's lifetime and for the whole of every call through it.
netio::ConnPtr NewRefConn(netio::ConnPtr conn, std::shared_ptr<const void> ref);

// A packet connection bound to one peer, seen as a stream-style connection: one datagram
// per read (truncated to the reader's buffer), every write one datagram to the peer.
class BindPacketConn final : public netio::Conn {
 public:
  BindPacketConn(packet::EnhancePacketConnPtr pc, netio::Addr remote);

  // ReadFrom of the packet connection, the source dropped.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  // WaitReadFrom of the packet connection, the source dropped (a null buffer for an empty
  // datagram; dropping the buffer releases it).
  netio::Task<Result<buf::Buffer>> WaitRead();
  // WriteTo(p, remote).
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

  Result<void> Close() override { return pc_->Close(); }
  // The packet connection's address, or 0.0.0.0:0 (UDP) when it has none.
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override { return remote_; }
  Result<void> SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

  // The packet side, passed through.
  const packet::EnhancePacketConnPtr& PacketConn() const { return pc_; }
  netio::Task<Result<netio::PacketConn::ReadResult>> ReadFrom(std::span<std::byte> p) { return pc_->ReadFrom(p); }
  netio::Task<Result<packet::EnhancePacketConn::Datagram>> WaitReadFrom() { return pc_->WaitReadFrom(); }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
    return pc_->WriteTo(p, to);
  }

 private:
  packet::EnhancePacketConnPtr pc_;
  netio::Addr remote_;
};

std::shared_ptr<BindPacketConn> NewBindPacketConn(packet::EnhancePacketConnPtr pc, netio::Addr remote);

// An address that prints as the caller wants (an adapter name and connection id, a
// protocol-tagged UDP source) while keeping the real one.
class CustomAddr {
 public:
  CustomAddr(std::string network, std::string text, netio::Addr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  const std::string& Network() const { return network_; }
  const std::string& String() const { return text_; }
  const netio::Addr& RawAddr() const { return raw_; }

 private:
  std::string network_;
  std::string text_;
  netio::Addr raw_;
};

inline CustomAddr NewCustomAddr(std::string network, std::string text, netio::Addr raw) {
  return CustomAddr(std::move(network), std::move(text), std::move(raw));
}

}  // namespace zelk::net
