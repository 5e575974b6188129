// How the QUIC proxy inbounds (TUIC, ShadowQUIC) pass on what their servers accept: each relayed
// stream to the common handler on a strand of its own, so the server's connection task is not
// held, and each UDP packet straight to the tunnel with the listener's additions first.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/packet_servers.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/transport/socks5/addr.h"
#include "kernel/transport/tuic/types/types.h"

namespace zelk::listener::tuic {

using StreamHandOff = std::function<Result<void>(netio::ConnPtr, socks5::Addr, zelk::tuic::types::Additions)>;
using PacketHandOff = std::function<Result<void>(socks5::Addr, api::UDPPacketPtr, zelk::tuic::types::Additions)>;

StreamHandOff HandStreams(sing::ListenerHandlerPtr handler, boost::asio::any_io_executor ex);
PacketHandOff HandPackets(api::TunnelPtr tunnel, api::Type type, zelk::listener::inbound::Additions additions);

// Makes a server of the option on each socket and runs its accept loop until the socket closes.
template <class Server, class Option>
listener::common::PacketServers::Start ServeOn(Option option) {
  return [option](netio::PacketConnPtr pc) -> netio::Task<Result<std::shared_ptr<listener::common::PacketServer>>> {
    auto server = co_await Server::New(option, std::move(pc));
    if (!server) co_return Fail(server.error());
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<Server> s) -> netio::Task<void> { (void)co_await s->Serve(); }(*server),
        boost::asio::detached);
    co_return listener::common::ServerOf(std::move(*server));
  };
}

}  // namespace zelk::listener::tuic
