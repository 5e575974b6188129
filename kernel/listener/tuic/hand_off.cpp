/*
 * Builds the two callbacks through which a QUIC server gives away its traffic. Streams are spawned
 * as detached coroutines, while packets are handed over within the call; both report success at
 * once, so the outcome of a relay never returns to the server.
 */
#include "kernel/listener/tuic/hand_off.h"

#include "kernel/common/runtime/runtime.h"
#include "kernel/listener/inbound/metadata.h"

namespace zelk::listener::tuic {

StreamHandOff HandStreams(sing::ListenerHandlerPtr handler, boost::asio::any_io_executor ex) {
  return [handler, ex](netio::ConnPtr conn, socks5::Addr target, zelk::tuic::types::Additions extra) {
    boost::asio::co_spawn(
        NewStrandOf(ex),
        [](sing::ListenerHandlerPtr h, netio::ConnPtr conn, socks5::Addr target,
           zelk::listener::inbound::Additions extra) -> netio::Task<void> {
          co_await h->HandleSocket(target, std::move(conn), std::move(extra));
        }(handler, std::move(conn), std::move(target), std::move(extra)),
        boost::asio::detached);
    return Result<void>{};
  };
}

PacketHandOff HandPackets(api::TunnelPtr tunnel, api::Type type, zelk::listener::inbound::Additions additions) {
  return [tunnel, type, additions](socks5::Addr target, api::UDPPacketPtr packet, zelk::tuic::types::Additions extra) {
    zelk::listener::inbound::Additions all = additions;
    all.insert(all.end(), extra.begin(), extra.end());
    auto [p, metadata] = zelk::listener::inbound::NewPacket(target, std::move(packet), type, all);
    tunnel->HandleUDPPacket(std::move(p), std::move(metadata));
    return Result<void>{};
  };
}

}  // namespace zelk::listener::tuic
