// Test support: DNS upstreams that dial straight out, out of the interface an upstream names
// (its proxy name) and with host names resolved by its resolver, as the kernel's dialer does
// when no proxy is in the way. Upstreams through proxies are not made here.
#pragma once

#include <memory>
#include <string>

#include "kernel/component/dialer/dialer.h"
#include "kernel/component/dialer/options.h"
#include "kernel/dns/upstream_dialer.h"

namespace zelk::dns::testing {

class DirectUpstreamDialer final : public UpstreamDialer {
 public:
  DirectUpstreamDialer(resolver::ResolverPtr r, std::string iface) : r_(std::move(r)), iface_(std::move(iface)) {}

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override {
    auto hp = netio::SplitHostPort(address);
    if (r_ && hp && !netio::ParseIP(hp->first)) {
      auto ip = co_await resolver::ResolveIPWithResolver(ctx, hp->first, r_);
      if (!ip) co_return Fail(ip.error());
      address = netio::JoinHostPort(api::Unmap(*ip).to_string(), hp->second);
    }
    co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address), Options());
  }
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string) override {
    co_return co_await dialer::ListenPacket(std::move(ctx), std::move(network), "", {}, Options());
  }

 private:
  std::vector<dialer::Option> Options() const {
    if (iface_.empty()) return {};
    return {dialer::WithInterface(iface_)};
  }

  resolver::ResolverPtr r_;
  std::string iface_;
};

inline void InstallDirectUpstreams() {
  SetUpstreamDialerFactory(
      [](resolver::ResolverPtr r, api::ProxyAdapterPtr proxy, const std::string& name) -> UpstreamDialerPtr {
        if (proxy || name == "RULES") return nullptr;  // "no upstream dialer installed"
        return std::make_shared<DirectUpstreamDialer>(std::move(r), name);
      });
}

}  // namespace zelk::dns::testing
