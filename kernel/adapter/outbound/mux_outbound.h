// The multiplex wrapper: an outbound whose streams and UDP flows run over a few connections
// of the wrapped outbound, through the multiplex client. Every operation it does not change
// goes to the wrapped outbound.
#pragma once

#include <memory>
#include <string>

#include "kernel/adapter/outbound/adapter.h"
#include "kernel/common/structure/decoder.h"
#include "kernel/transport/mux/client.h"

namespace zelk::outbound {

struct BrutalOption {
  bool Enabled = false;
  std::string Up;
  std::string Down;

  static constexpr std::string_view kTypeName = "BrutalOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enabled", &BrutalOption::Enabled, structure::kOmitEmpty),
                        structure::Field("up", &BrutalOption::Up, structure::kOmitEmpty),
                        structure::Field("down", &BrutalOption::Down, structure::kOmitEmpty));
};

// The value of an outbound entry's `smux` key.
struct MuxOutboundOption {
  bool Enabled = false;
  std::string Protocol;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  bool Statistic = false;
  bool OnlyTcp = false;
  BrutalOption BrutalOpts;

  static constexpr std::string_view kTypeName = "MuxOutboundOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("enabled", &MuxOutboundOption::Enabled, structure::kOmitEmpty),
                        structure::Field("protocol", &MuxOutboundOption::Protocol, structure::kOmitEmpty),
                        structure::Field("max-connections", &MuxOutboundOption::MaxConnections, structure::kOmitEmpty),
                        structure::Field("min-streams", &MuxOutboundOption::MinStreams, structure::kOmitEmpty),
                        structure::Field("max-streams", &MuxOutboundOption::MaxStreams, structure::kOmitEmpty),
                        structure::Field("padding", &MuxOutboundOption::Padding, structure::kOmitEmpty),
                        structure::Field("statistic", &MuxOutboundOption::Statistic, structure::kOmitEmpty),
                        structure::Field("only-tcp", &MuxOutboundOption::OnlyTcp, structure::kOmitEmpty),
                        structure::Field("brutal-opts", &MuxOutboundOption::BrutalOpts, structure::kOmitEmpty));
};

class MuxOutbound final : public ProxyAdapter {
 public:
  MuxOutbound(ProxyAdapterPtr adapter, std::shared_ptr<mux::Client> client, bool onlyTcp)
      : adapter_(std::move(adapter)), client_(std::move(client)), only_tcp_(onlyTcp) {}

  // A multiplexed stream to the metadata's destination.
  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  // With only-tcp the wrapped outbound's; else a multiplexed packet flow.
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  bool SupportUDP() const override;
  bool SupportUOT() const override;
  // The wrapped outbound's, with SMUX set.
  api::ProxyInfo ProxyInfo() const override;
  // Resets the client (its connections and streams), then closes the wrapped outbound.
  Result<void> Close() override;

  std::string Addr() const override { return adapter_->Addr(); }
  bool IsL3Protocol(const api::Metadata& m) override { return adapter_->IsL3Protocol(m); }
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  api::AdapterType Type() const override { return adapter_->Type(); }
  api::ProxyPtr Unwrap(const api::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }
  std::vector<dialer::Option> DialOptions() const override { return adapter_->DialOptions(); }
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override {
    return adapter_->ResolveUDP(std::move(ctx), std::move(metadata));
  }

  const std::shared_ptr<mux::Client>& client() const { return client_; }
  const ProxyAdapterPtr& adapter() const { return adapter_; }

 private:
  const ProxyAdapterPtr adapter_;
  const std::shared_ptr<mux::Client> client_;
  const bool only_tcp_;
};

// Fails with the client's "unknown protocol: <name>".
Result<std::shared_ptr<MuxOutbound>> NewMuxOutbound(ProxyAdapterPtr adapter, MuxOutboundOption option);

}  // namespace zelk::outbound
