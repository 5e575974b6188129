// The record every outbound adapter is built on: its identity (name, kind, server address,
// provider, a random id), capability flags, the socket options it hands to its dialer and the
// default resolution of UDP destinations. A Base does not change once its adapter's
// constructor has returned, so it is read from any task without a lock.
#pragma once

#include <memory>
#include <string>

#include "kernel/adapter/outbound/adapter.h"
#include "kernel/api/enums.h"
#include "kernel/common/utils/uuid.h"

namespace zelk::outbound {

struct BasicOption;

// The values NewBase takes.
struct BaseOption {
  std::string Name;
  std::string Addr;  // "host:port", IPv6 in brackets; empty for outbounds without a server
  api::AdapterType Type = api::AdapterType::Direct;
  std::string ProviderName;
  bool UDP = false;
  bool XUDP = false;
  bool TFO = false;
  bool MPTCP = false;
  std::string Interface;
  int RoutingMark = 0;
  api::DNSPrefer Prefer = api::DNSPrefer::DualStack;
};

class Base : public ProxyAdapter {
 public:
  explicit Base(BaseOption opt);

  std::string Name() const override { return name_; }
  // The id in canonical UUID text.
  std::string Id() const { return id_.String(); }
  api::AdapterType Type() const override { return tp_; }
  std::string Addr() const override { return addr_; }
  bool SupportUDP() const override { return udp_; }
  bool SupportUOT() const override { return false; }
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return false; }
  // "no support" unless the adapter offers them.
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyPtr Unwrap(const api::Metadata&, bool) override { return nullptr; }
  Result<void> Close() override { return {}; }
  // Bind to the interface, routing mark, one address-family option, TFO, MPTCP (each only
  // when set).
  std::vector<dialer::Option> DialOptions() const override;
  // A destination without an IP gets the host resolved by the main resolver, with the
  // address-family preference; failure is "can't resolve ip: <cause>".
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  // {"type": the kind's name, "id": Id()}
  Result<std::string> MarshalJSON() const override;

 protected:
  std::string name_;
  std::string addr_;
  api::AdapterType tp_;
  std::string pd_name_;
  bool udp_;
  bool xudp_;
  bool tfo_;
  bool mp_tcp_;
  std::string iface_;
  int rmark_;
  api::DNSPrefer prefer_;
  std::shared_ptr<api::Dialer> dialer_;  // set once by the adapter's constructor
  utils::UUID id_;
};

std::shared_ptr<Base> NewBase(BaseOption opt);

// The base values of a proxy entry: its common keys (TFO, MPTCP, interface, routing mark, IP
// version) and provider name beside the given identity.
BaseOption BaseOptionOf(const BasicOption& basic, std::string name, std::string addr, api::AdapterType type, bool udp);

}  // namespace zelk::outbound
