/*
 * Prepares a TUIC record for serving and starts one server per socket. The record is first
 * completed with defaults and a relay size, and the QUIC settings and server options are then read
 * from that completed copy, which is also what Config reports. Streams and datagrams leave through
 * the callbacks of hand_off.
 */
#include "kernel/listener/tuic/tuic.h"

#include <cstring>

#include "kernel/common/utils/uuid.h"
#include "kernel/listener/security/quic_tls.h"
#include "kernel/listener/sing/handler.h"
#include "kernel/listener/tuic/hand_off.h"
#include "kernel/transport/tuic/server.h"
#include "kernel/transport/tuic/v4/command.h"
#include "kernel/transport/tuic/v5/command.h"

namespace zelk::listener::tuic {

namespace {

constexpr int64_t kMaxDatagramFrame = 1400;

// A record with any token is sized for version 4, otherwise for version 5.
int64_t PacketOverhead(const config::TuicServer& c) {
  return static_cast<int64_t>(c.Token.empty() ? zelk::tuic::v5::PacketOverheadV5 : zelk::tuic::v4::PacketOverheadV4);
}

quic::Config QuicSettings(const config::TuicServer& c) {
  quic::Config q;
  q.idle_timeout = std::chrono::milliseconds(c.MaxIdleTime);
  q.max_incoming_bidi_streams = 4294967295u;
  q.max_incoming_uni_streams = 4294967295u;
  q.early_data = true;
  q.session_tickets = true;
  // One window each in this QUIC stack: the largest the server would grow to.
  q.stream_window = 15728640;
  // Windows in bytes: 15 MiB per stream above, 64 MiB for the whole connection here.
  q.connection_window = 67108864;
  q.max_datagram_frame_size = static_cast<uint64_t>(c.MaxDatagramFrameSize);
  return q;
}

}  // namespace

config::TuicServer Completed(config::TuicServer c) {
  if (c.MaxIdleTime == 0) c.MaxIdleTime = 15000;
  if (c.AuthenticationTimeout == 0) c.AuthenticationTimeout = 1000;
  if (c.CWND == 0) c.CWND = 32;
  const int64_t relay = c.MaxUdpRelayPacketSize > 0 ? c.MaxUdpRelayPacketSize : 1500;
  const int64_t overhead = PacketOverhead(c);
  // The frame is capped first and the relay size derived back from it, so the two always differ by
  // exactly the overhead. With a version 4 overhead of 27 and no size given, 27 + 1500 is cut to
  // 1400 and the relay size becomes 1373; a given size of 1000 yields a frame of 1027 and stays
  // 1000. Completing a record twice therefore changes nothing.
  c.MaxDatagramFrameSize = std::min(overhead + relay, kMaxDatagramFrame);
  c.MaxUdpRelayPacketSize = c.MaxDatagramFrameSize - overhead;
  return c;
}

Result<std::shared_ptr<Listener>> Listener::New(const zelk::listener::inbound::ListenConfig& lc,
                                                config::TuicServer record, api::TunnelPtr tunnel,
                                                zelk::listener::inbound::Additions additions) {
  // Must precede both uses below, so that streams and datagrams carry the same name.
  if (additions.empty()) additions = zelk::listener::inbound::DefaultAdditions("TUIC");
  auto handler = sing::ListenerHandler::New({tunnel, api::Type::Tuic, additions});
  config::TLSServer keys{
      record.Certificate, record.PrivateKey, record.ClientAuthType, record.ClientAuthCert, record.EchKey, {}, {}};
  auto tls = security::QuicServerTLS(keys, record.ALPN);
  if (!tls) return Fail(tls.error());
  auto out = std::make_shared<Listener>();
  // Completion has to come before QuicSettings, which takes the idle time and datagram frame size
  // from the result. The keys were copied out earlier because the record is moved here.
  out->config_ = Completed(std::move(record));
  const config::TuicServer& c = out->config_;

  zelk::tuic::ServerOption option;
  option.HandleTcpFn = HandStreams(handler, lc.Executor());
  option.HandleUdpFn = HandPackets(tunnel, api::Type::Tuic, additions);
  option.TlsConfig = *tls;
  option.QuicConfig = QuicSettings(c);
  // Version 4 clients are matched by a value derived from the token, so the server is given that
  // form.
  for (const std::string& t : c.Token) option.Tokens.push_back(zelk::tuic::v4::GenTKN(t));
  for (const auto& [id, password] : c.Users) {
    auto uuid = utils::UUID::FromString(id);
    std::array<std::byte, 16> key{};
    if (uuid) std::memcpy(key.data(), uuid->Bytes().data(), key.size());
    option.Users[key] = password;
  }
  option.CongestionController = c.CongestionController;
  option.AuthenticationTimeout = std::chrono::milliseconds(c.AuthenticationTimeout);
  option.MaxUdpRelayPacketSize = static_cast<size_t>(c.MaxUdpRelayPacketSize);
  option.CWND = c.CWND;
  option.BBRProfile = c.BBRProfile;

  auto servers = listener::common::PacketServers::Open(lc, c.Listen, "Tuic", ServeOn<zelk::tuic::Server>(option));
  if (!servers) return Fail(servers.error());
  out->servers_ = std::move(*servers);
  return out;
}

}  // namespace zelk::listener::tuic
