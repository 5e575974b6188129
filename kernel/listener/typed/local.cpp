/*
 * Serves the http, socks and mixed inbounds from one class template; the kinds differ only in
 * their TCP factory, log label and option type. The New functions pass the option record to
 * NewInbound, and sockets appear only when Open runs. Open turns the record into a server record
 * for every configured address and gives it to the kind's factory. The resulting listeners collect
 * in two vectors, from which the address is reported and which closing works through.
 */
#include "kernel/listener/typed/local.h"

#include "kernel/common/log/log.h"
#include "kernel/listener/http/http.h"
#include "kernel/listener/mixed/mixed.h"
#include "kernel/listener/socks/socks.h"
#include "kernel/listener/typed/inbound.h"

namespace zelk::listener::typed {
namespace {

using NewLocalTCP = Result<socks::ListenerPtr> (*)(const boost::asio::any_io_executor&, api::InboundListenConfig&,
                                                   api::TunnelPtr, zelk::listener::inbound::Additions,
                                                   const config::AuthServer&);

// Left undefined on purpose of use: an option type without a specialization below fails to compile
// instead of getting a default factory.
template <class Option>
struct LocalKind;
template <>
struct LocalKind<HTTPOption> {
  static constexpr std::string_view kLabel = "HTTP";
  static constexpr NewLocalTCP kNewTCP = &http::NewWithConfig;
};
template <>
struct LocalKind<SocksOption> {
  static constexpr std::string_view kLabel = "SOCKS";
  static constexpr NewLocalTCP kNewTCP = &socks::NewWithConfig;
};
template <>
struct LocalKind<MixedOption> {
  static constexpr std::string_view kLabel = "Mixed(http+socks)";
  static constexpr NewLocalTCP kNewTCP = &mixed::NewWithConfig;
};

// Decided at compile time by whether the option type has a UDP member. HTTPOption has none and
// gives false; SocksOption and MixedOption, which inherits it, give the configured value.
template <class Option>
bool WantsUDP(const Option& option) {
  if constexpr (requires { option.UDP; }) {
    return option.UDP;
  } else {
    return false;
  }
}

config::AuthServer ServerRecord(const LocalProxyOption& o, const std::string& addr) {
  config::AuthServer s;
  // Assigns only the TLSServer base part of the record; the listener's own settings follow.
  static_cast<config::TLSServer&>(s) = o.TLS.Build();
  s.Enable = true;
  s.Listen = addr;
  // The optional is passed on whole, so an absent user list stays distinct from an empty one.
  s.AuthStore = GetAuthStore(o.Users);
  return s;
}

template <class Option>
class LocalProxy final : public Inbound<Option> {
 public:
  using Inbound<Option>::Inbound;
  // The result is dropped because a destructor has no way to report it.
  ~LocalProxy() override { (void)Close(); }

  std::string Address() const override { return JoinAddresses(tcp_); }
  Result<void> Close() override { return CloseTCPThenUDP(tcp_, udp_); }

 protected:
  // Stops at the first failure. Listeners opened for earlier addresses stay in the vectors, so
  // they are still released by Close or the destructor.
  Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) override {
    auto lc = this->base_.ListenConfig(ex);
    const Option& o = this->option();
    for (const std::string& addr : this->base_.Addresses()) {
      // Built anew in each round because the listen address is part of the record; the TCP and UDP
      // sides share it.
      const config::AuthServer server = ServerRecord(o, addr);
      auto t = LocalKind<Option>::kNewTCP(ex, *lc, tunnel, this->base_.Additions(), server);
      if (!t) return Fail(t.error());
      tcp_.push_back(std::move(*t));
      if (!WantsUDP(o)) continue;
      auto u = socks::NewUDPWithConfig(ex, *lc, tunnel, this->base_.Additions(), server);
      if (!u) return Fail(u.error());
      udp_.push_back(std::move(*u));
    }
    return {};
  }
  std::string ListeningLine() const override {
    return fmt::format("{}[{}] proxy listening at: {}", LocalKind<Option>::kLabel, this->Name(), Address());
  }

 private:
  std::vector<socks::ListenerPtr> tcp_;
  std::vector<socks::UDPListenerPtr> udp_;
};

}  // namespace

Result<std::shared_ptr<api::InboundListener>> NewHTTP(HTTPOption option) {
  return NewInbound<LocalProxy<HTTPOption>>(std::move(option));
}
Result<std::shared_ptr<api::InboundListener>> NewSocks(SocksOption option) {
  return NewInbound<LocalProxy<SocksOption>>(std::move(option));
}
Result<std::shared_ptr<api::InboundListener>> NewMixed(MixedOption option) {
  return NewInbound<LocalProxy<MixedOption>>(std::move(option));
}

}  // namespace zelk::listener::typed
