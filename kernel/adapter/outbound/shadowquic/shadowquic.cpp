/*
 * Turns an entry into fixed QUIC and TLS settings once, then opens proxied streams and packet
 * flows through one client. NewShadowQuic fills in defaults and stores the result in a plan; the
 * constructor gives the client a callback that captures this plan, and DialServer does the
 * dialling when the client calls it. DialContext and ListenPacketContext both ask that client and
 * wrap what it returns for the adapter.
 */
#include "kernel/adapter/outbound/shadowquic/shadowquic.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/utils/text.h"
#include "kernel/component/ca/ca.h"
#include "kernel/ntp/clock.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/shadowquic/client.h"
#include "kernel/transport/shadowquic/jls.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::outbound {
namespace {

// Takes its arguments by value so that they live in the coroutine frame. The lambda refers to them
// by reference, which holds because this frame waits in co_await until DialEachVersion is done.
netio::Task<Result<std::shared_ptr<quic::Connection>>> DialServer(Context ctx,
                                                                  std::shared_ptr<const ShadowQuicPlan> plan,
                                                                  std::vector<dialer::Option> options,
                                                                  std::shared_ptr<api::Dialer> dialer) {
  co_return co_await shadowquic::DialEachVersion(
      plan->versions, [&](uint32_t version) -> netio::Task<Result<std::shared_ptr<quic::Connection>>> {
        // The plan is shared and const, so each attempt works on its own copy, and only the
        // version differs between attempts.
        quic::Config q = plan->quic;
        q.version = version;
        auto dialed =
            co_await tuic::common::DialQuic(ctx, plan->addr, options, dialer, plan->tls, q, {.Early = plan->early});
        if (!dialed) co_return Fail(dialed.error());
        co_return dialed->conn;
      });
}

}  // namespace

Result<std::shared_ptr<ShadowQuic>> NewShadowQuic(ShadowQuicOption o) {
  const std::string addr = netio::JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  auto tls = std::make_shared<ca::TLSConfig>();
  tls->ServerName = !o.SNI.empty() ? o.SNI : o.Server;
  tls->NextProtos = o.ALPN.empty() ? std::vector<std::string>{"h3"} : o.ALPN;
  // Asks the clock at the time of the check, not when the entry is built, so a later clock
  // correction still counts.
  tls->Time = [] { return ntp::Now(); };
  tls->RootCAs = ca::GetCertPool();

  // Zero counts as unset for these three. They are filled in on o itself, so Option() later
  // reports the defaults and not the zeros.
  if (o.MaxDatagramFrameSize == 0) o.MaxDatagramFrameSize = 1400;
  if (o.MaxOpenStreams == 0) o.MaxOpenStreams = 1024;
  if (o.CWND == 0) o.CWND = 32;
  std::vector<uint32_t> versions{shadowquic::kQuicVersion1};
  // A given list replaces version 1 and does not add to it: [v2] alone leaves no fallback to v1.
  if (!o.QUICVersions.empty()) {
    auto parsed = shadowquic::ParseQUICVersions(o.QUICVersions);
    if (!parsed) return Fail(parsed.error());
    versions = std::move(*parsed);
  }

  auto plan = std::make_shared<ShadowQuicPlan>();
  plan->addr = addr;
  plan->tls = tls;
  plan->early = o.ZeroRTT;
  auto& q = plan->quic;
  // A dial offers one version; the next is tried when the server refuses it.
  q.version = versions.front();
  plan->versions = versions;
  // One window each in this QUIC stack: the largest the entry would grow to.
  q.stream_window = o.ReceiveWindowConn > 0 ? uint64_t(o.ReceiveWindowConn) : 15728640;
  // Zero or a negative size takes the default: 67108864 bytes are 64 MiB, and the 15728640 above
  // are 15 MiB.
  q.connection_window = o.ReceiveWindow > 0 ? uint64_t(o.ReceiveWindow) : 67108864;
  q.max_incoming_bidi_streams = q.max_incoming_uni_streams = uint64_t(o.MaxOpenStreams);
  q.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  q.max_datagram_frame_size = uint64_t(o.MaxDatagramFrameSize);
  if (o.KeepAliveInterval > 0) q.keep_alive = std::chrono::milliseconds(o.KeepAliveInterval);
  if (o.ZeroRTT) {
    // Early data needs a session kept from an earlier handshake. The cache is held by pointer, so
    // the per-attempt copies of this configuration share it and a redial can find that session.
    q.session_cache = std::make_shared<tls::ClientSessionCache>(1);
    q.early_data = true;
  }
  q.edit_client_handshake = shadowquic::ClientJLS(jls::User{o.Username, o.Password});

  shadowquic::ClientOption client;
  client.UDPOverStream = o.UDPOverStream;
  client.CongestionController = o.CongestionController;
  client.CWND = o.CWND;
  client.BBRProfile = o.BBRProfile;
  client.SendBPS = utils::StringToBps(o.Up);
  client.ReceiveBPS = utils::StringToBps(o.Down);

  // Must come before the next line, which moves o away.
  auto base = BaseOptionOf(o, o.Name, addr, api::AdapterType::ShadowQuic, true);
  return std::make_shared<ShadowQuic>(std::move(base), std::move(o), std::move(plan), std::move(client));
}

ShadowQuic::ShadowQuic(BaseOption base, ShadowQuicOption option, std::shared_ptr<const ShadowQuicPlan> plan,
                       shadowquic::ClientOption client)
    : Base(std::move(base)), option_(std::move(option)), plan_(std::move(plan)), client_option_(std::move(client)) {
  dialer_ = option_.NewDialer(DialOptions());
  shadowquic::ClientOption o = client_option_;
  // Captures copies of the plan, options and dialer, not the adapter, so the callback stays valid
  // for as long as the client holds it.
  o.Dial = [plan = plan_, options = DialOptions(), dialer = dialer_](Context ctx) {
    return DialServer(std::move(ctx), plan, options, dialer);
  };
  client_ = std::make_shared<shadowquic::Client>(std::move(o));
}

// The client has shared ownership, so dropping the pointer need not end it; closing does. A
// destructor cannot report the result.
ShadowQuic::~ShadowQuic() { (void)client_->Close(); }

api::ProxyInfo ShadowQuic::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

netio::Task<Result<api::ConnPtr>> ShadowQuic::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await client_->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> ShadowQuic::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // Runs first, so a destination that fails to resolve never reaches the client. ctx and metadata
  // are not moved here because the next step still needs them.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = co_await client_->ListenPacket(std::move(ctx), std::move(metadata));
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

}  // namespace zelk::outbound
