/*
 * Builds a VMess outbound from its options and opens its TCP and UDP connections. Make creates the
 * codec client, settles the UDP mode and runs Init, which prepares one of three routes to the
 * server: the shared stream layers, mKCP over a UDP socket, or the mekya client. On a dial,
 * dialContext opens the connection, streamConnContext puts the VMess request on it, and NewPacket
 * adapts the result for UDP. The last two test XUDP before PacketAddr, so the request and the
 * packet format agree. TLSMirror's enrollment dials go through twins, copies cached under
 * twins_mu_ until Close.
 */
#include "kernel/adapter/outbound/vmess/vmess.h"

#include <algorithm>
#include <chrono>

#include "kernel/adapter/outbound/util.h"
#include "kernel/common/net/conn.h"
#include "kernel/component/dialer/race.h"
#include "kernel/component/proxydialer/proxydialer.h"
#include "kernel/ntp/clock.h"
#include "kernel/transport/mkcp/dial.h"
#include "kernel/transport/vmess/codec/packet_addr.h"
#include "kernel/transport/vmess/codec/xudp.h"

namespace zelk::outbound {
namespace {

// The clock Make gives the codec, in whole seconds from the ntp clock: VMess authenticates a
// request by its time, and a server refuses one that is too far off.
int64_t KernelNow() { return std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count(); }

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The TCP destination: the host when set, else the IP; text that parses as an IP goes as one.
netio::Addr TcpDestination(const api::Metadata& m) {
  std::string host = !m.Host.empty() ? m.Host : (m.DstIP ? m.DstIP->to_string() : std::string());
  if (auto ip = netio::ParseIP(host)) return netio::Addr::FromIP("tcp", *ip, m.DstPort);
  return netio::Addr::FromFqdn("tcp", std::move(host), m.DstPort);
}

// Uses the metadata's own UDP address when there is one; otherwise the TCP rule applies and only
// the network label changes.
netio::Addr UdpDestination(const api::Metadata& m) {
  if (auto a = m.UDPAddr()) return *a;
  auto a = TcpDestination(m);
  a.network = "udp";
  return a;
}

// TLSMirror's enrollment dialer: through the adapter itself, as a proxy dialer without
// statistics, the marks set on a twin of the adapter (the kernel's contexts carry no values).
class TLSMirrorEnrollmentDialer final : public tlsmirror::EnrollmentDialer {
 public:
  // Weak because the adapter holds this dialer in enrollment_dialer_: a shared pointer back would
  // be a cycle, and neither would be destroyed.
  explicit TLSMirrorEnrollmentDialer(std::weak_ptr<Vmess> owner) : owner_(std::move(owner)) {}

  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, tlsmirror::DialMarks marks, std::string network,
                                                  std::string address) override {
    // The locked pointer lives in the coroutine's frame, so the adapter outlasts the dial even if
    // its other owners let go meanwhile.
    auto owner = owner_.lock();
    if (!owner) co_return Fail(Error("vmess: outbound is closed"));
    auto twin = owner->TLSMirrorTwin(marks);
    if (!twin) co_return Fail(twin.error());
    proxydialer::proxyDialer through(*twin, false);
    co_return co_await through.DialContext(std::move(ctx), std::move(network), std::move(address));
  }

 private:
  std::weak_ptr<Vmess> owner_;
};

}  // namespace

// The base is initialised before option_, so DialerProxy is read before the option is moved away.
Vmess::Vmess(BaseOption base, VmessOption option)
    : StreamAdapter(std::move(base), option.DialerProxy), option_(std::move(option)) {}

// Needs marks_ and enrollment_dialer_ set beforehand, since it copies both into the profile; Make
// keeps that order.
Result<void> Vmess::Init() {
  v2stream::Profile profile = v2stream::TLSStreamProfile(v2stream::Protocol::kVmess, option_);
  if (auto m = option_.TLSMirrorOpts.Build()) {
    profile.TLSMirror = std::move(*m);
    profile.TLSMirrorDialer = enrollment_dialer_;
    profile.TLSMirrorMarks = marks_;
  }
  const bool kcp = option_.Network == "mkcp" || option_.Network == "kcp";
  // The adapter's own TLS layer carries mekya's HTTP, so it offers both versions by default.
  if (option_.Network == "mekya" && option_.ALPN.empty()) option_.ALPN = {"h2", "http/1.1"};
  if (!kcp) {
    if (auto r = InitLayers(option_, std::move(profile)); !r) return r;
  } else {
    // The layers treat the mKCP stream as TCP (the TLS layer over it); a mode that needs a
    // real TCP stream underneath is refused.
    v2stream::StreamOption security = option_;
    // Changed on the copy only, so Option() still reports "kcp" or "mkcp".
    security.Network = "tcp";
    if (auto r = InitLayers(security, std::move(profile)); !r) return r;
    // Asked after InitLayers because the layers tell which mode was built. REALITY and TLSMirror
    // are not in this list and pass over mKCP.
    const char* mode = layers().ShadowTLS() ? "ShadowTLS"
                       : layers().Restls()  ? "Restls"
                       : layers().JLS()     ? "JLS"
                                            : nullptr;
    if (mode) return Failf("{} only supports TCP transports", mode);
    // A value here is what sends dialContext down the mKCP path.
    kcp_ = option_.MKCPOpts.Build();
  }
  if (layers().network() == v2stream::Network::kMekya) return InitMekya();
  return {};
}

Result<void> Vmess::InitMekya() {
  auto cfg = option_.MekyaOpts.Build();
  if (cfg.URL.empty()) cfg.URL = "https://" + Addr();
  // The dial may still run while the adapter goes away: it holds its own copies of what it
  // needs rather than the adapter.
  std::optional<vmess::TLSConfig> tls;
  // Without TLS in the profile this stays empty, and the dial below returns the plain TCP
  // connection.
  if (layers().profile().TLS) tls = layers().TLSSettings(false);
  mekya::DialFunc dial = [dialer = dialer_, addr = Addr(), tls](Context ctx) -> netio::Task<Result<netio::ConnPtr>> {
    auto raw = co_await dialer->DialContext(ctx, "tcp", addr);
    if (!raw) co_return Fail(std::move(raw.error()));
    if (!tls) co_return raw;
    auto secured = co_await vmess::StreamTLSConn(std::move(ctx), *raw, *tls);
    // A failed handshake yields no connection that could own the TCP one, so it is closed here.
    if (!secured) (void)(*raw)->Close();
    co_return secured;
  };
  // The client judges the URL here, so a bad one fails the construction of the outbound and not
  // its first dial.
  auto client = mekya::NewClient(Context::Background(), std::move(dial), std::move(cfg));
  if (!client) return Fail(std::move(client.error()));
  mekya_client_ = std::move(*client);
  return {};
}

// Each step runs even if an earlier one failed; the errors are gathered and joined at the end.
Result<void> Vmess::Close() {
  std::vector<Error> errs;
  if (auto r = StreamAdapter::Close(); !r) errs.push_back(std::move(r.error()));
  if (mekya_client_) {
    if (auto r = mekya_client_->Close(); !r) errs.push_back(std::move(r.error()));
  }
  std::map<tlsmirror::DialMarks, std::shared_ptr<Vmess>> twins;
  {
    std::lock_guard lock(twins_mu_);
    // Swapped out under the lock and closed after it, so twins_mu_ is not held while the twins
    // shut down. A second Close finds the map empty.
    twins.swap(twins_);
  }
  for (auto& [marks, twin] : twins) {
    if (auto r = twin->Close(); !r) errs.push_back(std::move(r.error()));
  }
  if (errs.empty()) return {};
  return Fail(dialer::JoinErrors(std::move(errs)));
}

bool Vmess::BindContext(const netio::ConnPtr& conn) const { return !net::NeedHandshake(conn); }

netio::Task<Result<netio::ConnPtr>> Vmess::dialContext(Context ctx) {
  // At most one of mekya_client_ and kcp_ is set: for mKCP, Init gives the layers the network
  // "tcp", so they never report mekya.
  if (mekya_client_) co_return co_await mekya_client_->Dial(std::move(ctx));
  if (!kcp_) co_return co_await StreamAdapter::dialContext(std::move(ctx));
  auto udp = co_await dialer_->DialContext(ctx, "udp", Addr());
  if (!udp) co_return Fail(std::move(udp.error()));
  auto conn = co_await mkcp::Dial(std::move(ctx), *udp, *kcp_);
  if (!conn) {
    (void)(*udp)->Close();
    co_return Fail(std::move(conn.error()));
  }
  co_return netio::ConnPtr(std::move(*conn));
}

netio::Task<Result<netio::ConnPtr>> Vmess::streamConnContext(Context, netio::ConnPtr conn, api::MetadataPtr metadata) {
  // Read before conn is moved into Request. When the stream still awaits its early handshake, the
  // request is not sent here, since sending it would use up the moment for early data.
  bool early = net::NeedHandshake(conn);
  std::shared_ptr<vmess::codec::Conn> vc;
  if (metadata->NetWork == api::NetWork::UDP) {
    if (option_.XUDP) {
      vc = client_->Request(std::move(conn), vmess::codec::CommandMux, UdpDestination(*metadata));
    } else if (option_.PacketAddr) {
      // The request names a fixed placeholder destination, because with this encoding each packet
      // carries its own address.
      vc = client_->Request(std::move(conn), vmess::codec::CommandUDP, vmess::codec::PacketAddrDestination());
    } else {
      vc = client_->Request(std::move(conn), vmess::codec::CommandUDP, UdpDestination(*metadata));
    }
  } else {
    vc = client_->Request(std::move(conn), vmess::codec::CommandTCP, TcpDestination(*metadata));
  }
  if (!early)
    if (auto s = co_await vc->SendRequest(); !s) co_return Fail(std::move(s.error()));
  co_return netio::ConnPtr(std::move(vc));
}

Result<netio::PacketConnPtr> Vmess::NewPacket(netio::ConnPtr conn, api::MetadataPtr metadata) {
  // The cast copies the pointer, so conn is still valid for the fallback when the stream is not a
  // codec connection.
  auto vc = std::dynamic_pointer_cast<vmess::codec::Conn>(conn);
  netio::PacketConnPtr pc;
  if (!vc) {
    pc = std::make_shared<VmessPacketConn>(std::move(conn), UdpDestination(*metadata));
  } else if (option_.XUDP) {
    pc = std::make_shared<vmess::codec::XUDPPacketConn>(std::move(vc), UdpDestination(*metadata),
                                                        XUDPGlobalID(*metadata));
  } else if (option_.PacketAddr) {
    pc = std::make_shared<vmess::codec::PacketAddrConn>(std::move(vc));
  } else {
    pc = std::make_shared<vmess::codec::PacketConn>(std::move(vc), UdpDestination(*metadata));
  }
  return netio::PacketConnPtr(packet::NewThreadSafePacketConn(std::move(pc)));
}

netio::Task<Result<size_t>> VmessPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (to.String() != r_addr_.String()) co_return Fail(Error("udp packet dropped due to mismatched remote address"));
  co_return co_await stream_->Write(p);
}

netio::Task<Result<netio::PacketConn::ReadResult>> VmessPacketConn::ReadFrom(std::span<std::byte> p) {
  auto n = co_await stream_->Read(p);
  if (!n) co_return Fail(std::move(n.error()));
  // The stream names no sender, so what one Read returns is reported as coming from r_addr_.
  co_return ReadResult{*n, r_addr_};
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> VmessPacketConn::WaitReadFrom() {
  auto b = buf::Buffer::New(16384);
  auto n = co_await stream_->Read(b.FreeBytes());
  if (!n) co_return Fail(std::move(n.error()));
  // Read fills the free space without moving the buffer's end; Extend makes those n bytes part of
  // its content.
  if (auto e = b.Extend(*n); !e) co_return Fail(std::move(e.error()));
  co_return Datagram{std::move(b), r_addr_};
}

Result<std::shared_ptr<Vmess>> Vmess::TLSMirrorTwin(const tlsmirror::DialMarks& marks) {
  // Held across Make, so two dials with equal marks cannot build two twins. A failed Make stores
  // nothing, and the next call tries again.
  std::lock_guard lock(twins_mu_);
  auto it = twins_.find(marks);
  if (it != twins_.end()) return it->second;
  // option_ is already amended, and amending it again changes nothing: XUDP stays on and
  // PacketAddr off.
  auto twin = Make(option_, marks);
  if (!twin) return Fail(twin.error());
  twins_.emplace(marks, *twin);
  return *twin;
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption option) { return Vmess::Make(std::move(option), {}); }

Result<std::shared_ptr<Vmess>> Vmess::Make(VmessOption option, tlsmirror::DialMarks marks) {
  vmess::codec::ClientOptions co;
  co.global_padding = option.GlobalPadding;
  co.authenticated_length = option.AuthenticatedLength;
  co.now = KernelNow;
  // Lowercased first, so "AUTO" is accepted like "auto".
  auto client = vmess::codec::Client::New(option.UUID, Lower(option.Cipher), option.AlterID, std::move(co));
  if (!client) return Fail(std::move(client.error()));
  if (option.PacketEncoding == "xudp") option.XUDP = true;
  if (option.PacketEncoding == "packet" || option.PacketEncoding == "packetaddr") option.PacketAddr = true;
  // XUDP wins: "packet-encoding: xudp" with "packet-addr: true" ends as XUDP alone. An encoding
  // such as "none" leaves both flags as configured.
  if (option.XUDP) option.PacketAddr = false;
  // Must follow the settling of XUDP, which it takes as an argument, and precede the move of
  // option below.
  auto base = v2stream::NewBaseOption(option, api::AdapterType::Vmess, option.XUDP);
  auto v = std::make_shared<Vmess>(std::move(base), std::move(option));
  v->client_ = std::move(*client);
  v->marks_ = std::move(marks);
  // Takes a weak pointer to v, so it can only be made once the shared pointer exists, and Init
  // needs it next.
  v->enrollment_dialer_ = std::make_shared<TLSMirrorEnrollmentDialer>(v);
  if (auto r = v->Init(); !r) return Fail(std::move(r.error()));
  return v;
}

}  // namespace zelk::outbound
