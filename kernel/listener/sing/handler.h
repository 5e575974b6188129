// The one place where the protocol server inbounds turn a decoded stream or datagram flow into
// metadata and hand it to the tunnel. Streams addressed to a reserved name are not proxied to
// that name: the multiplex marker opens a multiplexed session whose streams come back here,
// so does the VMess multiplexing name for its sessions, and the two UDP-over-TCP markers turn the stream into a
// datagram flow; a datagram flow to the packet-address marker carries each datagram's own destination. Immutable after
// creation and shared by every task of its listener.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kernel/api/tunnel.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/utils/uuid.h"
#include "kernel/listener/inbound/addition.h"

namespace zelk::listener::sing {

struct ListenerConfig {
  api::TunnelPtr Tunnel;
  api::Type Type = api::Type::ShadowSocks;
  inbound::Additions Additions;
};

// What a protocol service learnt about one client connection: options of its own (applied
// after the listener's, so they win) and the name of the user it authenticated.
struct ConnInfo {
  inbound::Additions Additions;
  std::string User;
};

class ListenerHandler final : public std::enable_shared_from_this<ListenerHandler> {
 public:
  static std::shared_ptr<ListenerHandler> New(ListenerConfig config);

  // Serves the stream to its end. Errors come only from a reserved name's protocol (the
  // stream is closed then).
  netio::Task<Result<void>> NewConnection(netio::ConnPtr conn, netio::Addr source, netio::Addr destination,
                                          ConnInfo info);
  // Relays the flow datagram by datagram until its reads end; a time-out, a closed connection
  // or a cancellation is an ordinary end.
  netio::Task<Result<void>> NewPacketConnection(packet::EnhancePacketConnPtr conn, netio::Addr source,
                                                netio::Addr destination, ConnInfo info);
  // For listeners that read the SOCKS-form target themselves; a failing reserved name closes
  // the connection silently.
  netio::Task<void> HandleSocket(std::span<const std::byte> target, netio::ConnPtr conn, inbound::Additions additions);
  // A protocol service reports what ended a connection: logged only.
  void NewError(const Error& error) const;

  // The multiplex marker, the VMess multiplexing name or one of the UDP-over-TCP markers.
  static bool IsSpecialFqdn(std::string_view host);
  // "not special fqdn" for any other host.
  netio::Task<Result<void>> ParseSpecialFqdn(netio::ConnPtr conn, netio::Addr source, netio::Addr destination,
                                             ConnInfo info);

  // A copy that reports another inbound kind; it keeps this handler's id.
  std::shared_ptr<ListenerHandler> TypeMutation(api::Type type) const;

  api::Type Type() const { return config_.Type; }

 private:
  ListenerHandler(ListenerConfig config, utils::UUID id) : config_(std::move(config)), id_(id) {}
  api::MetadataPtr MetadataOf(api::NetWork network, const netio::Addr& source, const netio::Addr& destination,
                              const netio::Addr& in, const ConnInfo& info) const;

  ListenerConfig config_;
  utils::UUID id_;
};
using ListenerHandlerPtr = std::shared_ptr<ListenerHandler>;

// A time-out, a closed connection, an end of stream or a cancellation: how a flow ends.
bool ShouldIgnorePacketError(const Error& error);

}  // namespace zelk::listener::sing
