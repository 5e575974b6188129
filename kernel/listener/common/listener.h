// What every single-address listener is: the address text it was asked for (RawAddress), the
// address it is bound to (Address) and a closed flag that Close sets before it closes the
// socket, so that the accept or read task knows its error is the end.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernel/listener/common/loops.h"

namespace zelk::listener::common {

// The addresses of a server record's Listen text, split at ",".
inline std::vector<std::string> SplitAddressList(const std::string& list) {
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    const size_t comma = list.find(',', at);
    out.push_back(list.substr(at, comma - at));
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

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
  PacketListener(netio::PacketConnPtr pc, std::string addr) : conn_(std::move(pc)), addr_(std::move(addr)) {}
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

// The bound addresses of the listeners, in order.
template <class L>
std::vector<std::string> AddressesOf(const std::vector<std::shared_ptr<L>>& listeners) {
  std::vector<std::string> out;
  for (const auto& l : listeners) out.push_back(l->Address());
  return out;
}

// Closes every listener; the last error.
template <class L>
Result<void> CloseEach(const std::vector<std::shared_ptr<L>>& listeners) {
  Result<void> last;
  for (const auto& l : listeners) {
    if (auto r = l->Close(); !r) last = r;
  }
  return last;
}

// A server listener bound to several addresses: the TCP listeners it opened, closed with it.
class StreamListeners {
 public:
  explicit StreamListeners(std::vector<std::shared_ptr<StreamListener>> listeners) : listeners_(std::move(listeners)) {}
  ~StreamListeners() { (void)Close(); }
  StreamListeners(const StreamListeners&) = delete;
  StreamListeners& operator=(const StreamListeners&) = delete;

  std::vector<std::string> AddrList() const { return AddressesOf(listeners_); }
  // Closes every socket, then runs the close action; the last error.
  Result<void> Close() {
    auto r = CloseEach(listeners_);
    if (auto action = std::exchange(on_close_, nullptr)) action();
    return r;
  }
  // What else ends with the sockets (shared state of the listener's transports); actions run
  // in the order they were added.
  void OnClose(std::function<void()> action) {
    if (on_close_) {
      action = [first = std::move(on_close_), then = std::move(action)] {
        first();
        then();
      };
    }
    on_close_ = std::move(action);
  }

 private:
  std::vector<std::shared_ptr<StreamListener>> listeners_;
  std::function<void()> on_close_;
};

}  // namespace zelk::listener::common
