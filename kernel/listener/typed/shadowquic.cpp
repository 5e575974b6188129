/*
 * Turns a decoded ShadowQUIC entry into a running server. NewShadowQuic wraps the option in the
 * inbound class; when that is opened, Open copies the option into the server's own record, creates
 * the listener from it on the given executor and tunnel, and keeps it in server_.
 */
#include "kernel/listener/typed/shadowquic.h"

#include "kernel/listener/shadowquic/shadowquic.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class ShadowQuic final : public ServerInbound<ShadowQuicOption, shadowquic::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const ShadowQuicOption& o = option();
    config::ShadowQuicServer record;
    // The entry has no switch of its own: opening the inbound is what enables the server.
    record.Enable = true;
    record.Listen = base_.RawAddress();
    for (const auto& u : o.Users) record.Users.push_back({u.Username, u.Password});
    record.JLSUpstream = {o.JLSUpstream.Addr, o.JLSUpstream.SNI, o.JLSUpstream.Proxy, o.JLSUpstream.RateLimit};
    record.ALPN = o.ALPN;
    record.QUICVersions = o.QUICVersions;
    record.ZeroRTT = o.ZeroRTT;
    record.CongestionController = o.CongestionController;
    record.Up = o.Up;
    record.Down = o.Down;
    record.IgnoreClientBandwidth = o.IgnoreClientBandwidth;
    // Copied as it is, even when zero; shadowquic::Completed replaces a zero here, in the frame
    // size and in CWND.
    record.MaxIdleTime = o.MaxIdleTime;
    record.MaxDatagramFrameSize = o.MaxDatagramFrameSize;
    record.ReceiveWindowConn = o.ReceiveWindowConn;
    record.ReceiveWindow = o.ReceiveWindow;
    record.DisableMTUDiscovery = o.DisableMTUDiscovery;
    record.CWND = o.CWND;
    record.BBRProfile = o.BBRProfile;
    record.MuxOption = o.MuxOption;
    auto l =
        shadowquic::Listener::New(*base_.ListenConfig(ex), std::move(record), std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    // Reached only on success, so a failed start leaves server_ untouched and hands the server's
    // error to the caller.
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("ShadowQuic[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewShadowQuic(ShadowQuicOption option) {
  return NewInbound<ShadowQuic>(std::move(option));
}

}  // namespace zelk::listener::typed
