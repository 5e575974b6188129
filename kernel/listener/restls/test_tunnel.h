// Test support: a tunnel that serves each TCP connection by dialling its destination (an IP
// address, or "localhost") and relaying, as the kernel's tunnel does with DIRECT, and counts
// them with the special proxy they asked for. Datagrams are dropped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/api/tunnel.h"
#include "kernel/common/net/relay.h"
#include "kernel/common/netio/socket_conn.h"
#include "kernel/component/nat/table.h"

namespace zelk::listener::restls::testing {

class DialingTunnel final : public api::Tunnel {
 public:
  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override {
    {
      std::lock_guard lock(mu_);
      proxies_.push_back(metadata->SpecialProxy);
    }
    std::string host = metadata->DstIP ? metadata->DstIP->to_string() : metadata->Host;
    if (host == "localhost") host = "127.0.0.1";
    auto to = netio::ParseAddrPort("tcp", netio::JoinHostPort(host, metadata->DstPort));
    auto site = to ? co_await netio::DialTCP(*to) : Result<netio::ConnPtr>(Fail(Error("not an IP target")));
    if (!site) {
      (void)conn->Close();
      co_return;
    }
    co_await net::Relay(conn, *site);
  }
  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr) override { packet->Drop(); }
  api::NatTablePtr NatTable() override { return nat_; }

  std::vector<std::string> SpecialProxies() {
    std::lock_guard lock(mu_);
    return proxies_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> proxies_;
  std::shared_ptr<nat::Table> nat_ = std::make_shared<nat::Table>();
};

}  // namespace zelk::listener::restls::testing
