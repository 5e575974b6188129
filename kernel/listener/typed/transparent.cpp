/*
 * Opens transparent listeners, one or two sockets per address, and ties them to the tunnel given
 * to Open. Both classes walk the base's address list in order and stop at the first failure,
 * unlike an inbound that gathers errors over all its addresses. Each listener is stored as soon as
 * it opens, so Close and the destructor can reach those opened before a failure.
 */
#include "kernel/listener/typed/transparent.h"

#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/redir/redir.h"
#include "kernel/listener/tproxy/tproxy.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

class Redir final : public Inbound<RedirOption> {
 public:
  using Inbound::Inbound;
  // Has to close here, as listeners_ no longer exists once the base destructor runs.
  ~Redir() override { (void)Close(); }
  std::string Address() const override { return JoinAddresses(listeners_); }
  Result<void> Close() override {
    std::vector<Error> errors;
    CloseAll(listeners_, "redir", errors);
    return JoinErrors(std::move(errors));
  }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    for (const std::string& addr : base_.Addresses()) {
      auto l = redir::New(ex, addr, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      listeners_.push_back(std::move(*l));
    }
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("Redir[{}] proxy listening at: {}", Name(), Address());
  }

 private:
  std::vector<std::shared_ptr<redir::Listener>> listeners_;
};

class TProxy final : public Inbound<TProxyOption> {
 public:
  using Inbound::Inbound;
  ~TProxy() override { (void)Close(); }
  // Names the TCP listeners only; the UDP sockets are opened on the same configured addresses.
  std::string Address() const override { return JoinAddresses(tcp_); }
  Result<void> Close() override { return CloseTCPThenUDP(tcp_, udp_); }

 protected:
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    for (const std::string& addr : base_.Addresses()) {
      auto l = tproxy::New(ex, addr, tunnel, base_.Additions());
      if (!l) return Fail(l.error());
      tcp_.push_back(std::move(*l));
      // Skips just the UDP half of this address: two addresses with udp false give two TCP
      // listeners and no UDP socket.
      if (!option().UDP) continue;
      auto u = tproxy::NewUDP(NewStrandOf(ex), addr, tunnel, base_.Additions());
      // The TCP listener of this address is already in tcp_ at this point, so a failure here
      // leaves one more TCP entry than UDP.
      if (!u) return Fail(u.error());
      udp_.push_back(std::move(*u));
    }
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("TProxy[{}] proxy listening at: {}", Name(), Address());
  }

 private:
  std::vector<std::shared_ptr<tproxy::Listener>> tcp_;
  std::vector<std::shared_ptr<tproxy::UDPListener>> udp_;
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewRedir(RedirOption option) {
  return NewInbound<Redir>(std::move(option));
}
Result<std::shared_ptr<api::InboundListener>> NewTProxy(TProxyOption option) {
  return NewInbound<TProxy>(std::move(option));
}

}  // namespace zelk::listener::typed
