// One whole UDP packet a server hands over: its payload, the association's source address, and
// replies that go back on the association the way the packet came.
#pragma once

#include <memory>
#include <vector>

#include "kernel/api/tunnel.h"

namespace zelk::tuic::types {

class ServerUdpPacket final : public api::UDPPacketInAddr {
 public:
  ServerUdpPacket(netio::PacketConnPtr reply, std::vector<std::byte> data, netio::Addr source, netio::Addr in)
      : reply_(std::move(reply)), data_(std::move(data)), source_(std::move(source)), in_(std::move(in)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { std::vector<std::byte>().swap(data_); }
  netio::Addr LocalAddr() const override { return source_; }
  netio::Addr InAddr() const override { return in_; }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    co_return co_await reply_->WriteTo(b, addr);
  }

 private:
  netio::PacketConnPtr reply_;
  std::vector<std::byte> data_;
  const netio::Addr source_, in_;
};

}  // namespace zelk::tuic::types
