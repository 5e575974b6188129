/*
 * Builds a ShadowQUIC inbound from its config record. New refuses a record without an upstream,
 * makes the key pair and TLS settings, stores the record with its defaults filled in, and turns it
 * into one server option with which the packet servers are opened. Streams and packets get the
 * same additions, so both carry the same names in the tunnel. A listener is returned only once its
 * servers are open.
 */
#include "kernel/listener/shadowquic/shadowquic.h"

#include "kernel/common/netio/addr.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/ca/keypair.h"
#include "kernel/listener/inner/inner.h"
#include "kernel/listener/security/quic_tls.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/listener/tuic/hand_off.h"
#include "kernel/transport/shadowquic/server.h"

namespace zelk::listener::shadowquic {

namespace sq = zelk::shadowquic;

namespace {

// versions must not be empty: its first entry becomes the starting version, and it is read before
// the list is moved. New passes either a one-entry default or the parsed list.
quic::Config QuicSettings(const config::ShadowQuicServer& c, std::vector<uint32_t> versions) {
  quic::Config q;
  q.version = versions.front();
  q.versions = std::move(versions);
  q.idle_timeout = std::chrono::milliseconds(c.MaxIdleTime);
  q.max_incoming_bidi_streams = 4294967295u;
  q.max_incoming_uni_streams = 4294967295u;
  // One window each in this QUIC stack: the largest the record would grow to.
  q.stream_window = c.ReceiveWindowConn > 0 ? uint64_t(c.ReceiveWindowConn) : 15728640;
  // Zero and negative settings both select the fallback, here 64 MiB for the connection against 15
  // MiB for one stream.
  q.connection_window = c.ReceiveWindow > 0 ? uint64_t(c.ReceiveWindow) : 67108864;
  q.max_datagram_frame_size = uint64_t(c.MaxDatagramFrameSize);
  q.disable_path_mtu_discovery = c.DisableMTUDiscovery;
  // Early data needs a ticket from an earlier session, so both switches follow the one setting.
  q.early_data = c.ZeroRTT;
  q.session_tickets = c.ZeroRTT;
  return q;
}

}  // namespace

// Only an exact zero counts as unset. The idle time is in milliseconds: 0 becomes 30 seconds,
// while 5000 stays 5 seconds.
config::ShadowQuicServer Completed(config::ShadowQuicServer c) {
  if (c.MaxIdleTime == 0) c.MaxIdleTime = 30000;
  if (c.MaxDatagramFrameSize == 0) c.MaxDatagramFrameSize = 1400;
  if (c.CWND == 0) c.CWND = 32;
  return c;
}

Result<std::shared_ptr<Listener>> Listener::New(const zelk::listener::inbound::ListenConfig& lc,
                                                config::ShadowQuicServer record, api::TunnelPtr tunnel,
                                                zelk::listener::inbound::Additions additions) {
  if (utils::TrimSpace(record.JLSUpstream.Addr).empty())
    return Fail(Error("shadowquic: jls-upstream.addr is required"));
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions("SHADOWQUIC");
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::ShadowQuic, additions});
  // A certificate of our own each time: clients trust the proof in the hello, not a chain.
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Fail(pair.error());
  auto tls = security::QuicServerTLS(config::TLSServer{pair->CertPEM, pair->KeyPEM, {}, {}, {}, {}, {}}, record.ALPN);
  if (!tls) return Fail(tls.error());
  auto out = std::make_shared<Listener>();
  out->config_ = Completed(std::move(record));
  // record has been moved from, so everything below reads the completed copy through c.
  const config::ShadowQuicServer& c = out->config_;
  // A configured list replaces this default and does not extend it; a list that fails to parse
  // ends New before a socket is opened.
  std::vector<uint32_t> versions{sq::kQuicVersion1};
  if (!c.QUICVersions.empty()) {
    auto parsed = sq::ParseQUICVersions(c.QUICVersions);
    if (!parsed) return Fail(parsed.error());
    versions = std::move(*parsed);
  }

  sq::ServerOption option;
  option.HandleTcpFn = tuic::HandStreams(handler, lc.Executor());
  option.HandleUdpFn = tuic::HandPackets(tunnel, api::Type::ShadowQuic, additions);
  for (const auto& u : c.Users) option.Users.push_back(zelk::jls::User{u.Username, u.Password});
  option.TLSConfig = *tls;
  // A prober meets the upstream site, reached through the tunnel like any other UDP flow.
  option.Upstream = [tunnel,
                     upstream = c.JLSUpstream](const boost::asio::any_io_executor&) -> Result<sq::UpstreamSite> {
    // tunnel and upstream are captured as copies, so this call stays valid after New has returned.
    auto pc = inner::HandleUdp(tunnel, "udp", upstream.Addr, upstream.Proxy);
    if (!pc) return Fail(pc.error());
    return sq::UpstreamSite{pc->first, pc->second};
  };
  option.UpstreamRateLimit = c.JLSUpstream.RateLimit;
  option.QUICConfig = QuicSettings(c, versions);
  option.CongestionController = c.CongestionController;
  option.SendBPS = utils::StringToBps(c.Up);
  option.ReceiveBPS = utils::StringToBps(c.Down);
  option.IgnoreClientBandwidth = c.IgnoreClientBandwidth;
  option.CWND = c.CWND;
  option.BBRProfile = c.BBRProfile;

  // The option is moved away here, so every field has to be set above this call.
  auto servers =
      listener::common::PacketServers::Open(lc, c.Listen, "ShadowQuic", tuic::ServeOn<sq::Server>(std::move(option)));
  if (!servers) return Fail(servers.error());
  // AddrList and Close dereference servers_ without a check, which is why it is set before the
  // listener is handed out.
  out->servers_ = std::move(*servers);
  return out;
}

}  // namespace zelk::listener::shadowquic
