// What every single-address listener is: the address text it was asked for (RawAddress), the
// address it is bound to (Address) and a closed flag that Close sets before it closes the
// socket, so that the accept or read task knows its error is the end.
#pragma once

#include <memory>
#include <string>

#include "kernel/listener/common/loops.h"

namespace zelk::listener {

class StreamListener {
 public:
  StreamListener(std::shared_ptr<netio::TcpListener> l, std::string addr)
      : listener_(std::move(l)), addr_(std::move(addr)) {}
  ~StreamListener() { (void)Close(); }
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;

  std::string RawAddress() const { return addr_; }
  std::string Address() const { return listener_->LocalAddr().String(); }
  Result<void> Close() {
    closed_->store(true);
    return listener_->Close();
  }
  const ClosedFlag& Closed() const { return closed_; }
  const std::shared_ptr<netio::TcpListener>& Socket() const { return listener_; }

 private:
  std::shared_ptr<netio::TcpListener> listener_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
};

class PacketListener {
 public:
  PacketListener(netio::PacketConnPtr pc, std::string addr)
      : conn_(std::move(pc)), addr_(std::move(addr)) {}
  ~PacketListener() { (void)Close(); }
  PacketListener(const PacketListener&) = delete;
  PacketListener& operator=(const PacketListener&) = delete;

  std::string RawAddress() const { return addr_; }
  std::string Address() const { return conn_->LocalAddr().String(); }
  Result<void> Close() {
    closed_->store(true);
    return conn_->Close();
  }
  const ClosedFlag& Closed() const { return closed_; }
  const netio::PacketConnPtr& Socket() const { return conn_; }

 private:
  netio::PacketConnPtr conn_;
  std::string addr_;
  ClosedFlag closed_ = NewClosedFlag();
};

}  // namespace zelk::listener
