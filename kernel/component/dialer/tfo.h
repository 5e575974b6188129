// A lazy TCP Fast Open connection: nothing is sent until the first write, whose bytes go out
// with the opening handshake. Reads that come first wait for the opening. The opening runs
// under its own context that expires 5 s after the connection was made (not the caller's).
// One task writes and one reads; Close may come from anywhere.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/common/context/context.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/dialer/control.h"

namespace zelk::dialer {

class tfoConn final : public netio::Conn {
 public:
  static constexpr auto kOpenTimeout = std::chrono::seconds(5);

  tfoConn(SocketDialer d, std::string network, netio::IPAddr ip, uint16_t port);
  ~tfoConn() override;

  // Opens the connection with data as early data.
  netio::Task<Result<void>> Dial(std::span<const std::byte> data);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  Result<void> Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;
  Result<void> SetDeadline(TimePoint t) override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  netio::ConnPtr Upstream() const override { return dialed(); }
  bool ReaderReplaceable() const override { return dialed() != nullptr; }
  bool WriterReplaceable() const override { return dialed() != nullptr; }
  bool NeedHandshake() const override { return dialed() == nullptr; }
  bool NeedAdditionalReadDeadline() const { return dialed() == nullptr; }

 private:
  netio::ConnPtr dialed() const;

  mutable std::mutex mu_;
  netio::ConnPtr conn_;
  bool closed_ = false;
  std::shared_ptr<notify::Signal> dialed_signal_ = notify::Signal::Make();
  Context ctx_;
  CancelFunc cancel_;
  SocketDialer dialer_;
  std::string network_;
  netio::IPAddr ip_;
  uint16_t port_;
};

// Never fails and sends nothing; the caller's context plays no part.
netio::ConnPtr dialTFO(SocketDialer d, std::string network, netio::IPAddr ip, uint16_t port);

}  // namespace zelk::dialer
