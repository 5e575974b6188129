// One datagram of a Snell UDP association. Every packet of an association shares its stream,
// its write lock and its key (the association address); replies are written as Snell reply
// datagrams on the strand of the association's task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::listener::snell {

struct Association {
  netio::ConnPtr stream;
  boost::asio::any_io_executor strand;
  AsyncMutex write_mu;
  netio::Addr key;  // network "Snell", a random UUID as its address
};

class Packet final : public api::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Association> association, std::vector<std::byte> data, netio::Addr destination)
      : association_(std::move(association)), data_(std::move(data)), destination_(std::move(destination)) {}
  std::span<const std::byte> Data() const override { return data_; }
  void Drop() override { std::vector<std::byte>().swap(data_); }
  netio::Addr LocalAddr() const override { return association_->key; }
  netio::Addr InAddr() const override { return association_->stream->LocalAddr(); }
  // Without an address the reply comes from the request's destination; a source that is not
  // an IP address fails as the reply's encoder does.
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override;

 private:
  std::shared_ptr<Association> association_;
  std::vector<std::byte> data_;
  netio::Addr destination_;
};

}  // namespace zelk::listener::snell
