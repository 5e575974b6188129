// A tunnel for the inbound tests: it records every connection and datagram with its
// metadata, echoes TCP bytes back until the client half-closes, and answers each datagram
// with its own payload from the datagram's destination (as a real UDP relay would).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/common/testing/loop.h"
#include "kernel/component/nat/table.h"

namespace zelk::listener::testing {

using namespace std::chrono_literals;

// The listeners' tests run on the common test loop.
using zelk::testing::Loop;

// Stands for a flow's session in the NAT table (the table keeps no flow without one).
class IdleSender final : public api::PacketSender {
 public:
  void AddMapping(const api::Metadata&, const api::Metadata&) override {}
  void Close() override {}
  Result<void> DoSniff(api::Metadata&) override { return {}; }
  netio::Task<void> Process(api::PacketConnPtr, api::WriteBackProxyPtr) override { co_return; }
  netio::Addr RestoreReadFrom(const netio::Addr& from) override { return from; }
  void Send(api::PacketAdapterPtr) override {}
};

class FakeTunnel final : public api::Tunnel, public std::enable_shared_from_this<FakeTunnel> {
 public:
  struct TCP {
    api::MetadataPtr metadata;
    bool rawSocket = false;  // a kernel TCP socket with nothing in front: splice-ready
  };
  struct UDP {
    api::MetadataPtr metadata;
    std::string payload;
    api::UDPPacketPtr packet;  // kept (not dropped) while echoing is off
  };

  explicit FakeTunnel(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}

  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override {
    Record([&] { tcp_.push_back({metadata, netio::AsTcpConn(conn) != nullptr}); });
    std::array<std::byte, 4096> b{};
    for (;;) {
      auto n = co_await conn->Read(b);
      if (!n) break;
      if (!co_await conn->Write(std::span(b).first(*n))) break;
    }
    (void)conn->Close();
  }

  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr metadata) override {
    // Every datagram opens (or refreshes) its client's flow, as the tunnel's NAT does.
    nat_->GetOrCreate(api::FlowKey(packet->LocalAddr()), [] { return std::make_shared<IdleSender>(); });
    auto data = packet->Data();
    Record([&] {
      udp_.push_back({metadata, std::string(reinterpret_cast<const char*>(data.data()), data.size()),
                      echo_udp_ ? nullptr : packet});
    });
    if (!echo_udp_) return;
    auto from = metadata->UDPAddr();
    boost::asio::co_spawn(
        boost::asio::make_strand(ex_),
        [self = shared_from_this(), packet, from]() -> netio::Task<void> {
          netio::Addr source = from ? *from : *netio::ParseAddrPort("udp", "0.0.0.0:0");
          auto w = co_await packet->WriteBack(packet->Data(), source);
          if (!w) self->Record([&] { self->write_back_errors_.push_back(w.error().Message()); });
          packet->Drop();
        },
        boost::asio::detached);
  }

  api::NatTablePtr NatTable() override { return nat_; }

  // Ends every flow as the tunnel does after a session: its reply sockets are closed.
  void EndFlows() {
    std::vector<std::string> keys;
    for (const auto& u : UDPPackets()) keys.push_back(u.metadata->RawSrcAddr->String());
    for (const auto& k : keys) {
      nat_->RangeForLocalConn(k, [](const std::string&, const netio::PacketConnPtr& c) {
        if (c) (void)c->Close();
        return true;
      });
      nat_->Delete(k);
    }
  }

  void SetEchoUDP(bool on) { echo_udp_ = on; }
  std::vector<TCP> TCPConns() {
    std::lock_guard l(mu_);
    return tcp_;
  }
  // What the replies that could not be written failed with.
  std::vector<std::string> WriteBackErrors() {
    std::lock_guard l(mu_);
    return write_back_errors_;
  }
  std::vector<UDP> UDPPackets() {
    std::lock_guard l(mu_);
    return udp_;
  }
  // Waits until at least n connections (datagrams) were handed over.
  bool WaitTCP(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return tcp_.size() >= n; });
  }
  bool WaitUDP(size_t n, std::chrono::milliseconds timeout = 3s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [&] { return udp_.size() >= n; });
  }

 private:
  template <class F>
  void Record(F f) {
    {
      std::lock_guard l(mu_);
      f();
    }
    cv_.notify_all();
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<nat::Table> nat_ = std::make_shared<nat::Table>();
  std::atomic<bool> echo_udp_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TCP> tcp_;
  std::vector<UDP> udp_;
  std::vector<std::string> write_back_errors_;
};

}  // namespace zelk::listener::testing
