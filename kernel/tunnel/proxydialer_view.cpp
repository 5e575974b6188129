/*
 * Forwards the calls of a proxydialer::Tunnel to a kernel Tunnel held by shared pointer, so the
 * tunnel lives at least as long as the view. Proxies() asks the tunnel at each call and keeps no
 * map, so a proxy added later is found.
 */
#include "kernel/tunnel/proxydialer_view.h"

namespace zelk::tunnel {
namespace {

class ProxyDialerView final : public proxydialer::Tunnel {
 public:
  explicit ProxyDialerView(TunnelPtr t) : t_(std::move(t)) {}
  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override {
    return t_->HandleTCPConn(std::move(conn), std::move(metadata));
  }
  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr metadata) override {
    t_->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  api::NatTablePtr NatTable() override { return t_->NatTable(); }
  proxydialer::ProxyMapPtr Proxies() const override { return t_->ProxyMapRef(); }
  statistic::ManagerPtr Manager() const override { return t_->Manager(); }

 private:
  TunnelPtr t_;
};

}  // namespace

proxydialer::TunnelPtr NewProxyDialerView(TunnelPtr t) { return std::make_shared<ProxyDialerView>(std::move(t)); }

}  // namespace zelk::tunnel
