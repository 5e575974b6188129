/*
 * Turns a decoded Hysteria entry into a running client and hands its streams and packet sessions
 * to the kernel. NewHysteria does the work in one pass: it stores the options in the adapter,
 * checks them, writes the resolved values to settings_, copies those into the client's
 * configuration and creates the client last. DialContext and ListenPacketContext then only forward
 * to that client and wrap the result. Both use client_ without a check, so an adapter has to come
 * from NewHysteria; the constructor alone sets up just the dialer.
 */
#include "kernel/adapter/outbound/hysteria/hysteria.h"

#include "kernel/adapter/outbound/conn.h"
#include "kernel/adapter/outbound/quicdial/quicdial.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/utils/ranges.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/tuic/common/dial_quic.h"

namespace zelk::outbound {

namespace {

// 1,000,000 bits divided by 8, so an up-speed of 20 becomes 2,500,000 bytes per second.
constexpr uint64_t kMbps = 125000;                   // bytes per second in one Mbit/s
constexpr uint64_t kDefaultStreamWindow = 15728640;  // the largest of the initial and maximum defaults
constexpr uint64_t kDefaultConnectionWindow = 67108864;
constexpr int kDefaultHopInterval = 10;
constexpr auto kKeepAlive = std::chrono::seconds(10);

}  // namespace

// A rate of 0 stands for text that gives no speed, so an empty or unreadable value is an error
// rather than "unlimited". Upload is checked first and is the one reported when both are bad.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = utils::StringToBps(Up);
  if (up == 0) return Failf("invaild upload speed: {}", Up);
  const uint64_t down = utils::StringToBps(Down);
  if (down == 0) return Failf("invaild download speed: {}", Down);
  return std::pair(up, down);
}

// The dialer is made in the body because it needs both the base and option_ in place.
Hysteria::Hysteria(BaseOption base, HysteriaOption option) : Base(std::move(base)), option_(std::move(option)) {
  dialer_ = option_.NewDialer(DialOptions());
}

// Also runs when NewHysteria gives up halfway, with client_ still null; Close accepts that.
Hysteria::~Hysteria() { (void)Close(); }

Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option) {
  const std::string addr = netio::JoinHostPort(option.Server, static_cast<uint16_t>(option.Port));
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::Hysteria, true);
  // Has to be set before base is moved into the adapter. The same option also turns on the
  // client's own fast open further down.
  base.TFO = option.FastOpen;
  auto adapter = std::make_shared<Hysteria>(std::move(base), option);
  // Refers to the adapter's copy of the options, so it stays valid as long as the adapter does.
  const HysteriaOption& o = adapter->option_;

  // Without an sni the server's own name is used, and an empty ALPN list becomes the single entry
  // "hysteria".
  auto tls = quicdial::ClientTLS({o.SNI.empty() ? o.Server : o.SNI, o.SkipCertVerify, o.Fingerprint, o.NameCertVerify,
                                  o.Certificate, o.PrivateKey,
                                  o.ALPN.empty() ? std::vector<std::string>{"hysteria"} : o.ALPN});
  if (!tls) return Fail(std::move(tls.error()));
  auto ech = o.ECHOpts.Parse();
  if (!ech) return Fail(std::move(ech.error()));

  HysteriaSettings& s = adapter->settings_;
  // auth takes precedence over auth-str and is decoded first: "YWJj" yields the three bytes "abc".
  if (!o.Auth.empty()) {
    auto auth = convert::DecodeBase64(o.Auth, convert::Alphabet::kStd, true);
    if (!auth) return Fail(std::move(auth.error()));
    s.auth = std::move(*auth);
  } else {
    s.auth = o.AuthStr;
  }
  // Runs even when up-speed and down-speed are given, so up and down have to be readable in every
  // entry.
  auto speed = o.Speed();
  if (!speed) return Fail(std::move(speed.error()));
  // The numeric keys override the text ones: up "10 Mbps" with up-speed 20 sends at 2,500,000
  // bytes per second, not 1,250,000.
  s.send_bps = o.UpSpeed != 0 ? static_cast<uint64_t>(o.UpSpeed) * kMbps : speed->first;
  s.recv_bps = o.DownSpeed != 0 ? static_cast<uint64_t>(o.DownSpeed) * kMbps : speed->second;
  s.protocol = !o.ObfsProtocol.empty() ? o.ObfsProtocol : !o.Protocol.empty() ? o.Protocol : "udp";
  s.hop_interval = o.HopInterval != 0 ? o.HopInterval : kDefaultHopInterval;
  // Mind the names: recv-window-conn sets the window of a stream, recv-window that of the whole
  // connection. Zero or negative values take the defaults.
  s.stream_window = o.ReceiveWindowConn > 0 ? static_cast<uint64_t>(o.ReceiveWindowConn) : kDefaultStreamWindow;
  s.connection_window = o.ReceiveWindow > 0 ? static_cast<uint64_t>(o.ReceiveWindow) : kDefaultConnectionWindow;
  if (!o.Ports.empty()) {
    auto ranges = utils::NewUnsignedRanges<uint16_t>(o.Ports);
    if (!ranges) return Fail(std::move(ranges.error()));
    // Expands the ranges port by port in the order written; returning true asks for the next one.
    ranges->Range([&](uint16_t port) {
      s.hop_ports.push_back(port);
      return true;
    });
  }

  hysteria::ClientConfig cc;
  cc.server = addr;
  cc.protocol = s.protocol;
  cc.hop_ports = s.hop_ports;
  cc.hop_interval = std::chrono::seconds(s.hop_interval);
  cc.send_bps = s.send_bps;
  cc.recv_bps = s.recv_bps;
  cc.auth.assign(s.auth.begin(), s.auth.end());
  if (!o.Obfs.empty()) cc.obfs = hysteria::XPlus(o.Obfs);
  cc.fast_open = o.FastOpen;
  cc.packet_dialer = adapter->dialer_;
  quic::Config qc;
  qc.max_datagram_frame_size = 65535;
  qc.stream_window = s.stream_window;
  qc.connection_window = s.connection_window;
  qc.keep_alive = kKeepAlive;
  qc.disable_path_mtu_discovery = o.DisableMTUDiscovery;
  qc.max_incoming_bidi_streams = 1024;
  cc.dial_quic = quicdial::NewDial(*tls, *ech, qc, adapter->DialOptions());

  // An unsupported protocol is refused only here, after all other checks. client_ is assigned on
  // success alone, so a failed build never leaves a half-made client behind.
  auto client = hysteria::Client::New(std::move(cc));
  if (!client) return Fail(std::move(client.error()));
  adapter->client_ = std::move(*client);
  return adapter;
}

netio::Task<Result<api::ConnPtr>> Hysteria::DialContext(Context ctx, api::MetadataPtr metadata) {
  auto c = co_await client_->DialTCP(std::move(ctx), metadata->String(), metadata->DstPort);
  if (!c) co_return Fail(std::move(c.error()));
  co_return NewConn(std::move(*c), *this);
}

netio::Task<Result<api::PacketConnPtr>> Hysteria::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // ctx is passed on without a move because DialUDP still needs it; a failed lookup ends the call
  // before a UDP session is opened.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  auto pc = co_await client_->DialUDP(std::move(ctx));
  if (!pc) co_return Fail(std::move(pc.error()));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(*pc)), *this);
}

api::ProxyInfo Hysteria::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

Result<void> Hysteria::Close() {
  if (!client_) return {};
  return client_->Close();
}

}  // namespace zelk::outbound
