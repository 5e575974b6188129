// One datagram of a flow that a protocol server carries inside a client connection. Replies go
// back through the flow's writer while the flow lives; once its read loop ends the slot is
// cleared and a late reply fails instead of reaching the closed connection.
#pragma once

#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/net/packet/packet.h"

namespace zelk::listener::sing {

// The flow's writer, and the strand of the task that reads the flow: its connection's
// operations run there, so replies from the tunnel's tasks are written on it too.
class ReplySlot {
 public:
  ReplySlot(packet::EnhancePacketConnPtr writer, boost::asio::any_io_executor strand)
      : writer_(std::move(writer)), strand_(std::move(strand)) {}
  // The writer, or null once the flow has ended.
  packet::EnhancePacketConnPtr Writer() const {
    std::lock_guard l(mu_);
    return writer_;
  }
  const boost::asio::any_io_executor& Strand() const { return strand_; }
  void Clear() {
    std::lock_guard l(mu_);
    writer_.reset();
  }

 private:
  mutable std::mutex mu_;
  packet::EnhancePacketConnPtr writer_;
  const boost::asio::any_io_executor strand_;
};

class Packet final : public api::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<ReplySlot> slot, netio::Addr key, netio::Addr in, buf::Buffer data)
      : slot_(std::move(slot)), key_(std::move(key)), in_(std::move(in)), data_(std::move(data)) {}
  std::span<const std::byte> Data() const override {
    return data_.IsNull() ? std::span<const std::byte>() : data_.Bytes();
  }
  void Drop() override { data_ = buf::Buffer(); }
  netio::Addr LocalAddr() const override { return key_; }
  netio::Addr InAddr() const override { return in_; }
  // "address is invalid" without an address; "writeBack to closed connection" after the flow.
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override;

 private:
  std::shared_ptr<ReplySlot> slot_;
  netio::Addr key_;
  netio::Addr in_;
  buf::Buffer data_;
};

}  // namespace zelk::listener::sing
