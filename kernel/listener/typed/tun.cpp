#include "kernel/listener/typed/tun.h"

#include <charconv>
#include <utility>

#include "kernel/listener/typed/base.h"
#include "kernel/listener/typed/inbound.h"
#include "kernel/listener/sing_tun/listener.h"

namespace zelk::listener::typed {
namespace {

template <class Text>
auto Values(const std::vector<Text>& texts) {
  std::vector<decltype(Text::Value)> out;
  out.reserve(texts.size());
  for (const Text& t : texts) out.push_back(t.Value);
  return out;
}

class Tun final : public Inbound<TunOption> {
 public:
  using Inbound::Inbound;
  ~Tun() override { (void)Close(); }
  std::string Address() const override { return listener_ ? listener_->Address() : std::string(); }
  Result<void> Close() override {
    if (!listener_) return {};
    return std::exchange(listener_, nullptr)->Close();
  }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    auto l = sing_tun::Listener::New(ex, std::move(tunnel), base_.Additions(), option().Build());
    if (!l) return Fail(l.error());
    listener_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Tun[{}] proxy listening at: {}", Name(), Address());
  }

 private:
  std::shared_ptr<sing_tun::Listener> listener_;
};

}  // namespace

Result<void> PrefixText::UnmarshalText(std::string_view text) {
  const auto slash = text.find('/');
  auto ip = netio::ParseIP(text.substr(0, slash));
  int bits = -1;
  if (ip && slash != std::string_view::npos) {
    const std::string_view len = text.substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (ec != std::errc() || end != len.data() + len.size() || len.empty()) bits = -1;
  }
  if (!ip || bits < 0 || bits > (ip->is_v4() ? 32 : 128)) return Failf("invalid prefix: {}", text);
  Value = iface::Prefix{*ip, bits};
  return {};
}

Result<void> IPText::UnmarshalText(std::string_view text) {
  auto ip = ParseIPText(text);
  if (!ip) return Fail(ip.error());
  Value = *ip;
  return {};
}

listener::config::Tun TunOption::Build() const {
  const TunOption& o = *this;
  listener::config::Tun t;
  t.Enable = true;
  t.Device = o.Device;
  t.Stack = o.Stack;
  t.DNSHijack = o.DNSHijack;
  t.AutoRoute = o.AutoRoute;
  t.AutoDetectInterface = o.AutoDetectInterface;
  t.MTU = o.MTU;
  t.GSO = o.GSO;
  t.GSOMaxSize = o.GSOMaxSize;
  t.Inet4Address = Values(o.Inet4Address);
  t.Inet6Address = Values(o.Inet6Address);
  t.IPRoute2TableIndex = o.IPRoute2TableIndex;
  t.IPRoute2RuleIndex = o.IPRoute2RuleIndex;
  t.AutoRedirect = o.AutoRedirect;
  t.AutoRedirectInputMark = o.AutoRedirectInputMark;
  t.AutoRedirectOutputMark = o.AutoRedirectOutputMark;
  t.AutoRedirectIPRoute2FallbackRuleIndex = o.AutoRedirectIPRoute2FallbackRuleIndex;
  t.LoopbackAddress = Values(o.LoopbackAddress);
  t.StrictRoute = o.StrictRoute;
  t.RouteAddress = Values(o.RouteAddress);
  t.RouteAddressSet = o.RouteAddressSet;
  t.RouteExcludeAddress = Values(o.RouteExcludeAddress);
  t.RouteExcludeAddressSet = o.RouteExcludeAddressSet;
  t.IncludeInterface = o.IncludeInterface;
  t.ExcludeInterface = o.ExcludeInterface;
  t.IncludeUID = o.IncludeUID;
  t.IncludeUIDRange = o.IncludeUIDRange;
  t.ExcludeUID = o.ExcludeUID;
  t.ExcludeUIDRange = o.ExcludeUIDRange;
  t.ExcludeSrcPort = o.ExcludeSrcPort;
  t.ExcludeSrcPortRange = o.ExcludeSrcPortRange;
  t.ExcludeDstPort = o.ExcludeDstPort;
  t.ExcludeDstPortRange = o.ExcludeDstPortRange;
  t.IncludeAndroidUser = o.IncludeAndroidUser;
  t.IncludePackage = o.IncludePackage;
  t.ExcludePackage = o.ExcludePackage;
  t.IncludeMACAddress = o.IncludeMACAddress;
  t.ExcludeMACAddress = o.ExcludeMACAddress;
  t.EndpointIndependentNat = o.EndpointIndependentNat;
  t.UDPTimeout = o.UDPTimeout;
  t.ICMPTimeout = o.ICMPTimeout;
  t.DisableICMPForwarding = o.DisableICMPForwarding;
  t.FileDescriptor = o.FileDescriptor;
  t.Inet4RouteAddress = Values(o.Inet4RouteAddress);
  t.Inet6RouteAddress = Values(o.Inet6RouteAddress);
  t.Inet4RouteExcludeAddress = Values(o.Inet4RouteExcludeAddress);
  t.Inet6RouteExcludeAddress = Values(o.Inet6RouteExcludeAddress);
  t.RecvMsgX = o.RecvMsgX;
  t.SendMsgX = o.SendMsgX;
  t.ProcessorsPerChannel = o.ProcessorsPerChannel;
  return t;
}

Result<std::shared_ptr<api::InboundListener>> NewTun(TunOption option) {
  return NewInbound<Tun>(std::move(option));
}

}  // namespace zelk::listener::typed
