// The shape every typed inbound shares: its option record (as the registry compares it) and
// its Base; each kind adds the sockets it opens.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/listener.h"
#include "kernel/common/log/log.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/typed/base.h"

namespace zelk::listener::typed {

// The kernel's executor for sockets and tasks; an error before the core has set it.
Result<boost::asio::any_io_executor> ListenExecutor();

// Listen opens the kind's sockets and logs the kind's listening line; on a failure it closes
// the sockets it had opened, so an inbound the registry does not keep holds no port.
template <class Option>
class Inbound : public api::InboundListener {
 public:
  Inbound(std::shared_ptr<OptionConfig<Option>> config, Base base)
      : config_(std::move(config)), base_(std::move(base)) {}

  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  api::InboundConfigPtr Config() const override { return config_; }
  const Option& option() const { return config_->option(); }

  Result<void> Listen(api::TunnelPtr tunnel) final {
    auto ex = ListenExecutor();
    if (!ex) return Fail(ex.error());
    if (auto r = Open(*ex, std::move(tunnel)); !r) {
      (void)Close();  // the sockets opened before the failure
      return r;
    }
    log::Infoln("{}", ListeningLine());
    return {};
  }

 protected:
  virtual Result<void> Open(const boost::asio::any_io_executor& ex, api::TunnelPtr tunnel) = 0;
  // The info line of a successful Listen.
  virtual std::string ListeningLine() const = 0;

  std::shared_ptr<OptionConfig<Option>> config_;
  Base base_;
};

// A typed inbound around one protocol server listener (AddrList, Close); the kind's Listen
// starts it.
template <class Option, class Server>
class ServerInbound : public Inbound<Option> {
 public:
  using Inbound<Option>::Inbound;
  ~ServerInbound() override { (void)Close(); }
  std::string Address() const override {
    return server_ ? fmt::format("{}", fmt::join(server_->AddrList(), ",")) : std::string();
  }
  Result<void> Close() override {
    if (!server_) return {};
    return std::exchange(server_, nullptr)->Close();
  }

 protected:
  std::shared_ptr<Server> server_;
};

// Builds the Base from the record (normalising it) and the kind's object around both.
template <class Kind, class Option>
Result<std::shared_ptr<api::InboundListener>> NewInbound(Option option) {
  auto base = Base::New(option);
  if (!base) return Fail(base.error());
  auto config = std::make_shared<OptionConfig<Option>>(std::move(option));
  return std::shared_ptr<api::InboundListener>(std::make_shared<Kind>(std::move(config), std::move(*base)));
}

// The bound addresses of the listeners, joined by ",".
template <class L>
std::string JoinAddresses(const std::vector<std::shared_ptr<L>>& listeners) {
  return fmt::format("{}", fmt::join(listener::common::AddressesOf(listeners), ","));
}

// Closes every listener, collecting "close <kind> listener %s err: %w" for each failure.
template <class L>
void CloseAll(std::vector<std::shared_ptr<L>>& listeners, std::string_view kind, std::vector<Error>& errors) {
  for (const auto& l : listeners) {
    if (auto r = l->Close(); !r)
      errors.push_back(Errorf("close {} listener {} err: {}", kind, l->Address(), r.error()));
  }
  listeners.clear();
}

// Closes the TCP listeners, then the UDP sockets: "close tcp listener %s err: %w" and "close
// udp listener %s err: %w" for each failure, joined.
template <class T, class U>
Result<void> CloseTCPThenUDP(std::vector<std::shared_ptr<T>>& tcp, std::vector<std::shared_ptr<U>>& udp) {
  std::vector<Error> errors;
  CloseAll(tcp, "tcp", errors);
  CloseAll(udp, "udp", errors);
  return JoinErrors(std::move(errors));
}

}  // namespace zelk::listener::typed
