/*
 * Opens plain port forwards to one fixed target. Open walks over every listen address and every
 * requested network, starts a TCP or UDP forward for each pair and collects them in two lists.
 * Address and Close work on those same lists.
 */
#include "kernel/listener/typed/forward.h"

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/tunnel/tunnel.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class Tunnel final : public Inbound<TunnelOption> {
 public:
  using Inbound::Inbound;
  // Called while the two lists still exist, as members are destroyed only after the destructor's
  // body has run.
  ~Tunnel() override { (void)Close(); }

  std::string Address() const override {
    std::vector<std::string> addrs;
    for (const auto& l : tcp_) addrs.push_back("tcp://" + l->Address());
    for (const auto& l : udp_) addrs.push_back("udp://" + l->Address());
    return fmt::format("{}", fmt::join(addrs, ","));
  }
  Result<void> Close() override { return CloseTCPThenUDP(tcp_, udp_); }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    const TunnelOption& o = option();
    auto lc = base_.ListenConfig(ex);
    // Three ports with both networks make six forwards. An error returns at once, and the forwards
    // opened before it stay in the lists until Close or the destructor runs.
    for (const std::string& addr : base_.Addresses()) {
      for (const std::string& network : o.Network) {
        if (network == "tcp") {
          auto l = listener::tunnel::New(addr, o.Target, o.SpecialProxy, *lc, tunnel, base_.Additions());
          if (!l) return Fail(l.error());
          tcp_.push_back(std::move(*l));
        } else if (network == "udp") {
          // A UDP forward's socket and read task share one strand.
          auto udpConfig = base_.ListenConfig(NewStrandOf(ex));
          auto l = listener::tunnel::NewUDP(addr, o.Target, o.SpecialProxy, *udpConfig, tunnel, base_.Additions());
          if (!l) return Fail(l.error());
          udp_.push_back(std::move(*l));
        } else {
          log::Warnln("unknown network type: {}, passed", network);
        }
      }
    }
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Tunnel[{}]({})proxy listening at: {}", Name(), option().Target, Address());
  }

 private:
  std::vector<std::shared_ptr<listener::tunnel::Listener>> tcp_;
  std::vector<std::shared_ptr<listener::tunnel::PacketConn>> udp_;
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewTunnel(TunnelOption option) {
  return NewInbound<Tunnel>(std::move(option));
}

}  // namespace zelk::listener::typed
