/*
 * Reaches a realm server over a single UDP socket: it learns its own addresses through STUN,
 * trades them for the server's at the rendezvous, then punches towards those until one answers.
 * Every step uses the same socket because a NAT mapping belongs to the local port it was made
 * from. On success the caller gets that socket and the address reached.
 */
#include "kernel/transport/hysteria2/realm_client.h"

#include <fmt/ranges.h>

#include "kernel/common/log/log.h"
#include "kernel/common/utils/random.h"
#include "kernel/transport/hysteria2/realm_server.h"
#include "kernel/transport/hysteria2/realm_socket.h"

namespace zelk::hysteria2 {

netio::Task<Result<ReachedServer>> ReachRealmServer(Context ctx, const RealmOptions& o,
                                                    std::shared_ptr<api::Dialer> packet_dialer) {
  auto servers = co_await ResolveStunServers(ctx, o);
  if (servers.empty()) co_return Fail(Error("realm: no STUN server answered"));
  // The first STUN server's family decides the socket's.
  auto raw =
      co_await packet_dialer->ListenPacket(ctx, "udp", "", api::AddrPort{*servers.front().ip, servers.front().port});
  if (!raw) co_return Fail(raw.error());
  auto control = std::make_shared<RealmControl>(*raw, true);
  // Once the socket is open, failures leave through here so that it gets closed.
  auto fail = [&](Error e) -> Result<ReachedServer> {
    (void)(*raw)->Close();
    return Fail(std::move(e));
  };
  auto mine = co_await control->Discover(ctx, std::move(servers));
  if (mine.empty()) co_return fail(Error("realm: no STUN server answered"));
  PunchRequest req;
  req.addresses = AddressTexts(mine);
  // Nonce and key are fresh for this attempt and must be filled before Connect sends them, since
  // Punch uses the same pair.
  utils::RandomBytes(req.nonce.data(), req.nonce.size());
  utils::RandomBytes(req.key.data(), req.key.size());
  RealmAPI api(o);
  auto theirs = co_await api.Connect(ctx, req);
  if (!theirs) co_return fail(theirs.error());
  std::vector<netio::Addr> peers;
  for (const auto& a : *theirs) {
    // Counts parsed addresses only: an unparsable one is skipped without using up a place.
    if (peers.size() == kMaxPunchAddresses) break;
    if (auto p = netio::ParseAddrPort("udp", a)) peers.push_back(*p);
  }
  log::Debugln("[Realm] realm {}: punching from {} to {}", o.realm_id, fmt::join(req.addresses, ","),
               fmt::join(*theirs, ","));
  auto reached = co_await control->Punch(ctx, req.nonce, req.key, std::move(peers), false);
  if (!reached) {
    // A cancelled or expired context is reported as such, not as a silent server.
    if (auto e = ctx.Err()) co_return fail(*e);
    co_return fail(Errorf("realm: no answer from the server at {}", fmt::join(*theirs, ",")));
  }
  // The attempt ended with the punch, so nothing more of ours can arrive: QUIC takes the socket.
  co_return ReachedServer{*raw, *reached};
}

}  // namespace zelk::hysteria2
