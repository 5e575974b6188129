// One SOCKS5 UDP datagram received by the SOCKS listener's UDP socket: its payload stays in
// the pooled receive buffer until the tunnel drops it, and replies go back to the sender
// wrapped in the SOCKS5 UDP header.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/buf/buffer.h"

namespace zelk::listener::socks {

class packet final : public api::UDPPacketInAddr {
 public:
  // `strand` is the one the socket is read on; replies are sent there.
  packet(netio::PacketConnPtr pc, boost::asio::any_io_executor strand, netio::Addr rAddr, buf::Buffer data,
         std::span<const std::byte> payload)
      : pc_(std::move(pc)),
        strand_(std::move(strand)),
        r_addr_(std::move(rAddr)),
        data_(std::move(data)),
        payload_(payload) {}

  std::span<const std::byte> Data() const override { return payload_; }
  // Encodes the reply with the SOCKS form of `addr` and sends it to the client.
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override;
  netio::Addr LocalAddr() const override { return r_addr_; }
  netio::Addr InAddr() const override { return pc_->LocalAddr(); }
  void Drop() override {
    data_ = buf::Buffer();
    payload_ = {};
  }

 private:
  netio::PacketConnPtr pc_;
  boost::asio::any_io_executor strand_;
  netio::Addr r_addr_;
  buf::Buffer data_;
  std::span<const std::byte> payload_;
};

}  // namespace zelk::listener::socks
