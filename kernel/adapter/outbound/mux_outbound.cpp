/*
 * Wraps another outbound adapter so that many streams share a few connections to its server.
 * NewMuxOutbound gives the mux client a dialer that goes through the wrapped adapter; DialContext
 * and ListenPacketContext then open streams on that client. With only_tcp_ set, UDP skips the
 * client, and the wrapped adapter answers for it.
 */
#include "kernel/adapter/outbound/mux_outbound.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/proxydialer/proxydialer.h"

namespace zelk::outbound {

Result<std::shared_ptr<MuxOutbound>> NewMuxOutbound(ProxyAdapterPtr adapter, MuxOutboundOption option) {
  mux::ClientOptions o;
  // Uses adapter before the last line moves it into the MuxOutbound.
  o.dialer = proxydialer::New(adapter, option.Statistic);
  o.protocol = option.Protocol;
  o.max_connections = option.MaxConnections;
  o.min_streams = option.MinStreams;
  o.max_streams = option.MaxStreams;
  o.padding = option.Padding;
  o.tcp_timeout = std::chrono::seconds(5);
  o.brutal = {option.BrutalOpts.Enabled, utils::StringToBps(option.BrutalOpts.Up),
              utils::StringToBps(option.BrutalOpts.Down)};
  auto client = mux::Client::New(std::move(o));
  if (!client) return Fail(client.error());
  return std::make_shared<MuxOutbound>(std::move(adapter), std::move(*client), option.OnlyTcp);
}

netio::Task<Result<api::ConnPtr>> MuxOutbound::DialContext(Context ctx, api::MetadataPtr metadata) {
  // Host, else the IP text, else "<nil>", with the port.
  netio::Addr destination;
  if (!metadata->Host.empty())
    destination = netio::Addr::FromFqdn("tcp", metadata->Host, metadata->DstPort);
  else if (metadata->DstIP)
    destination = netio::Addr::FromIP("tcp", *metadata->DstIP, metadata->DstPort);
  else
    destination = netio::Addr::FromFqdn("tcp", "<nil>", metadata->DstPort);
  auto stream = co_await client_->DialContext(std::move(ctx), std::move(destination));
  if (!stream) co_return Fail(stream.error());
  co_return NewConn(std::move(*stream), *this);
}

netio::Task<Result<api::PacketConnPtr>> MuxOutbound::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // The connection returned here is the wrapped adapter's own and isn't rewrapped as one of this
  // object.
  if (only_tcp_) co_return co_await adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (auto r = co_await adapter_->ResolveUDP(ctx, metadata); !r) co_return Fail(r.error());
  // A UDP destination is always sent as an IP, so without one there is nothing to ask for; TCP can
  // send the host name.
  if (!metadata->DstIP) co_return Fail(Error("can't resolve ip"));
  auto pc =
      co_await client_->ListenPacket(std::move(ctx), netio::Addr::FromIP("udp", *metadata->DstIP, metadata->DstPort));
  if (!pc) co_return Fail(pc.error());
  // The client can report success and still hand over a null connection, which must not be
  // wrapped.
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

bool MuxOutbound::SupportUDP() const { return only_tcp_ ? adapter_->SupportUDP() : true; }
bool MuxOutbound::SupportUOT() const { return only_tcp_ ? adapter_->SupportUOT() : true; }

api::ProxyInfo MuxOutbound::ProxyInfo() const {
  auto info = adapter_->ProxyInfo();
  info.SMUX = true;
  return info;
}

Result<void> MuxOutbound::Close() {
  // The shared connections run through the wrapped adapter, so they are dropped before it closes.
  client_->Reset();
  return adapter_->Close();
}

}  // namespace zelk::outbound
