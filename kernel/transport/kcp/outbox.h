// The one writer of a UDP socket for the KCP sessions on it: sessions queue sealed packets
// from under their locks, and a sender task writes them out in order, optionally paced to a
// byte rate. A write error goes to the error function, which says whether the sender stops.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"

namespace zelk::kcp {

class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(netio::PacketConnPtr socket) : socket_(std::move(socket)) {}
  void Start(boost::asio::any_io_executor executor, std::function<bool(Error)> on_error);
  void Push(buf::Buffer packet, const netio::Addr& to);
  void SetRateLimit(uint32_t bytes_per_second);
  // Drops what is queued and ends the sender.
  void Close();
  const netio::PacketConnPtr& Socket() const { return socket_; }

 private:
  struct Item {
    buf::Buffer packet;
    netio::Addr to;
  };
  netio::Task<void> SendLoop(std::function<bool(Error)> on_error);

  const netio::PacketConnPtr socket_;
  std::mutex mu_;
  std::deque<Item> queue_;
  notify::WaitList wake_;
  bool closed_ = false;
  uint32_t rate_ = 0;
  const std::shared_ptr<notify::Signal> ended_ = notify::Signal::Make();
};

}  // namespace zelk::kcp
