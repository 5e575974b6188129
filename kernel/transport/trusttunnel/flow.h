// The flows of a TrustTunnel tunnel request as the kernel uses them: the client's stream, whose
// first read waits for the answer to its CONNECT (a status other than 200 fails it), and the
// datagram connections of a "_udp2" request on either side, one record per datagram.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/common/net/packet/packet.h"
#include "kernel/common/net/wrapped.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/trusttunnel/protocol.h"

namespace zelk::trusttunnel {

// Waits for the status of the response; 0 when the request failed (with the error).
using StatusFn = std::function<netio::Task<Result<int>>()>;

class ClientFlow final : public net::WrappedConn {
 public:
  // `on_close` runs once, at the first Close.
  ClientFlow(netio::ConnPtr stream, StatusFn status, std::function<void()> on_close);
  ~ClientFlow() override;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  Result<void> Close() override;
  // Waits for the answer: "unexpected status code: %d" for a refusal, the request's error.
  netio::Task<Result<void>> Accepted();

 private:
  StatusFn status_;
  std::function<void()> on_close_;
  AsyncMutex checking_;
  std::optional<Result<void>> accepted_;  // once the answer was read
  std::once_flag closed_;
};

// The client's "_udp2" flow: datagrams to IP destinations out, replies with their sources in.
class ClientPacketConn final : public netio::PacketConn {
 public:
  explicit ClientPacketConn(std::shared_ptr<ClientFlow> flow) : flow_(std::move(flow)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  Result<void> Close() override { return flow_->Close(); }
  netio::Addr LocalAddr() const override { return flow_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return flow_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return flow_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<ClientFlow> flow_;
};

// The server's "_udp2" flow: the first datagram (read before the flow is handed over) comes
// first, then the client's further records; replies go back labelled with their sources.
class ServerPacketConn final : public netio::PacketConn {
 public:
  ServerPacketConn(netio::ConnPtr stream, std::optional<Datagram> first)
      : stream_(std::move(stream)), first_(std::move(first)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  Result<void> Close() override { return stream_->Close(); }
  netio::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return stream_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return stream_->SetWriteDeadline(t); }

 private:
  netio::ConnPtr stream_;
  std::optional<Datagram> first_;
};

// An "_icmp" flow, on either side: one ping record per write. The client writes requests and
// reads replies (its first read waits for the answer to the CONNECT), the server the reverse.
class ICMPConn {
 public:
  explicit ICMPConn(netio::ConnPtr flow) : flow_(std::move(flow)) {}

  netio::Task<Result<void>> WritePing(PingRequest p) { return WriteRecord(EncodePingRequest(p)); }
  netio::Task<Result<PingReply>> ReadPing() { return ReadPingReply(*flow_); }
  netio::Task<Result<PingRequest>> ReadPingRequest() { return trusttunnel::ReadPingRequest(*flow_); }
  netio::Task<Result<void>> WritePingResponse(PingReply p) { return WriteRecord(EncodePingReply(p)); }
  Result<void> Close() { return flow_->Close(); }

 private:
  netio::Task<Result<void>> WriteRecord(Bytes record);

  netio::ConnPtr flow_;
};

}  // namespace zelk::trusttunnel
