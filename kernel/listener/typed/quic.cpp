/*
 * Fits the TUIC and Hysteria2 servers, both running over QUIC, to the common ServerInbound base.
 * Each class supplies two hooks: Open builds the server from the stored option and the base's
 * address, listen config and additions, then leaves it in server_; ListeningLine words the log
 * text. The two factories at the end are what ParseListener passes to Build.
 */
#include "kernel/listener/typed/quic.h"

#include "kernel/listener/sing_hysteria2/hysteria2.h"
#include "kernel/listener/tuic/tuic.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class Tuic final : public ServerInbound<TuicOption, tuic::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const TuicOption& o = option();
    // The fields are filled by position, so this list has to follow the declaration order of
    // config::TuicServer; swapping two neighbours of the same type would still compile. The option
    // is const here, so its values are copied and the stored config stays intact. The literal 0 is
    // the one number not taken from the option.
    config::TuicServer record{true,
                              base_.RawAddress(),
                              o.Token,
                              o.Users,
                              o.Certificate,
                              o.PrivateKey,
                              o.ClientAuthType,
                              o.ClientAuthCert,
                              o.EchKey,
                              o.CongestionController,
                              o.MaxIdleTime,
                              o.AuthenticationTimeout,
                              o.ALPN,
                              o.MaxUdpRelayPacketSize,
                              0,
                              o.CWND,
                              o.BBRProfile,
                              o.MuxOption};
    auto l = tuic::Listener::New(*base_.ListenConfig(ex), std::move(record), std::move(tunnel), base_.Additions());
    if (!l) return Fail(l.error());
    // Reached only on success; after an error this call has not touched server_.
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Tuic[{}] proxy listening at: {}", Name(), Address());
  }
};

class Hysteria2 final : public ServerInbound<Hysteria2Option, sing_hysteria2::Listener> {
 public:
  using ServerInbound::ServerInbound;

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    // The option already carries the server's own settings type, so it goes through whole, with
    // the address passed separately instead of inside the record as for TUIC.
    const sing_hysteria2::Settings& o = option().Settings;
    auto l = sing_hysteria2::Listener::New(*base_.ListenConfig(ex), base_.RawAddress(), o, std::move(tunnel),
                                           base_.Additions());
    if (!l) return Fail(l.error());
    server_ = std::move(*l);
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Hysteria2[{}] proxy listening at: {}", Name(), Address());
  }
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewTuic(TuicOption option) { return NewInbound<Tuic>(std::move(option)); }
Result<std::shared_ptr<api::InboundListener>> NewHysteria2(Hysteria2Option option) {
  return NewInbound<Hysteria2>(std::move(option));
}

}  // namespace zelk::listener::typed
