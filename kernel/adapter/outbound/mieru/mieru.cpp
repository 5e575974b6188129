/*
 * Turns a mieru entry into an outbound adapter and opens TCP and UDP sessions through its client.
 * NewMieru validates the option, converts it to a client config and stores that in a client that
 * isn't started yet. Both dial methods first call ensureClientIsRunning, then put the destination
 * in SOCKS form and ask the client for a session with the matching command. The client's own
 * connections to the server go through dialer_. Starting and stopping share mu_, so a dial that
 * comes after Close starts the client again.
 */
#include "kernel/adapter/outbound/mieru/mieru.h"

#include <array>
#include <charconv>

#include "kernel/adapter/outbound/conn.h"
#include "kernel/common/net/packet/packet.h"
#include "kernel/common/netio/addr.h"
#include "kernel/transport/mieru/associate.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::outbound {
namespace {

// Values are compared with these names exactly, case and prefix included: "HIGH" is refused,
// "MULTIPLEXING_HIGH" accepted. An empty value never reaches the comparison and is passed on as it
// is.
constexpr std::array<std::string_view, 5> kMultiplexing = {
    "MULTIPLEXING_DEFAULT", "MULTIPLEXING_OFF", "MULTIPLEXING_LOW", "MULTIPLEXING_MIDDLE", "MULTIPLEXING_HIGH"};
constexpr std::array<std::string_view, 3> kHandshakeModes = {"HANDSHAKE_DEFAULT", "HANDSHAKE_STANDARD",
                                                             "HANDSHAKE_NO_WAIT"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& names, const std::string& v) {
  for (auto n : names) {
    if (n == v) return true;
  }
  return false;
}

// BEGIN-END as two decimal numbers; what follows the second is ignored.
std::optional<std::pair<int, int>> beginAndEndPortFromPortRange(std::string_view s) {
  int begin = 0, end = 0;
  auto r1 = std::from_chars(s.data(), s.data() + s.size(), begin);
  // The end test has to come before *r1.ptr: for "2000" the first number uses up the whole view,
  // and reading the next character would go past it.
  if (r1.ec != std::errc() || r1.ptr == s.data() + s.size() || *r1.ptr != '-') return std::nullopt;
  auto r2 = std::from_chars(r1.ptr + 1, s.data() + s.size(), end);
  // A number too large for int fails here or above as a format error, while 70000 parses and is
  // left to the range checks of the caller.
  if (r2.ec != std::errc()) return std::nullopt;
  return std::pair{begin, end};
}

// The destination in SOCKS form: the host name when there is one, else the IP.
std::optional<socks5::Addr> metadataToMieruNetAddrSpec(const api::Metadata& m) {
  // A host name is handed on unresolved. With neither a host nor an IP the result is empty, which
  // the dial methods report as an invalid destination.
  if (!m.Host.empty()) return socks5::ParseAddr(netio::JoinHostPort(m.Host, m.DstPort));
  if (!m.DstIP) return std::nullopt;
  return socks5::AddrFromStdAddrPort(*m.DstIP, m.DstPort);
}

}  // namespace

// Returns at the first rule broken, so the order of the checks decides which message the user
// sees; mieru_option_test.cpp holds the texts.
Result<void> validateMieruOption(const MieruOption& o) {
  if (o.Name.empty()) return Fail(Error("name is empty"));
  if (o.Server.empty()) return Fail(Error("server is empty"));
  if (o.Port == 0 && o.PortRange.empty()) return Fail(Error("either port or port-range must be set"));
  if (o.Port != 0 && !o.PortRange.empty()) return Fail(Error("port and port-range cannot be set at the same time"));
  // Port 0 means unset and was dealt with above, so what this catches is a negative port or one
  // such as 70000.
  if (o.Port != 0 && (o.Port < 1 || o.Port > 65535)) return Fail(Error("port must be between 1 and 65535"));
  if (!o.PortRange.empty()) {
    auto r = beginAndEndPortFromPortRange(o.PortRange);
    if (!r) return Fail(Error("invalid port-range format"));
    if (r->first < 1 || r->first > 65535) return Fail(Error("begin port must be between 1 and 65535"));
    if (r->second < 1 || r->second > 65535) return Fail(Error("end port must be between 1 and 65535"));
    if (r->second < r->first) return Fail(Error("begin port must be less than or equal to end port"));
  }
  // UDP is a valid value here, but the client refuses it later, when NewMieru stores the config.
  if (o.Transport != "TCP" && o.Transport != "UDP") return Fail(Error("transport must be TCP or UDP"));
  if (o.UserName.empty()) return Fail(Error("username is empty"));
  if (o.Password.empty()) return Fail(Error("password is empty"));
  if (!o.Multiplexing.empty() && !OneOf(kMultiplexing, o.Multiplexing)) {
    return Failf("invalid multiplexing level: {}", o.Multiplexing);
  }
  if (!o.HandshakeMode.empty() && !OneOf(kHandshakeModes, o.HandshakeMode)) {
    return Failf("invalid handshake mode: {}", o.HandshakeMode);
  }
  // Any pattern is refused, whatever it holds, since this client has no support for them; only an
  // empty one passes.
  if (!o.TrafficPattern.empty()) {
    return Failf("failed to decode traffic pattern {:?}: {}", o.TrafficPattern,
                 Error("traffic patterns are not available in this kernel's mieru client"));
  }
  return {};
}

Result<mieru::ClientConfig> buildMieruClientConfig(const MieruOption& o) {
  if (auto r = validateMieruOption(o); !r) return Failf("failed to validate mieru option: {}", r.error());
  mieru::ClientConfig c;
  c.name = o.Name;
  c.profile.username = o.UserName;
  c.profile.password = o.Password;
  c.host = o.Server;
  // Validation has made sure that exactly one of the two is set. A range goes to the client whole,
  // as "2000-3000".
  c.binding.port = o.Port != 0 ? std::to_string(o.Port) : o.PortRange;
  c.binding.protocol = o.Transport;
  c.multiplexing = o.Multiplexing;
  c.handshakeMode = o.HandshakeMode;
  return c;
}

Mieru::Mieru(BaseOption base, MieruOption option, std::unique_ptr<mieru::Client> client)
    : Base(std::move(base)), option_(std::move(option)), client_(std::move(client)) {
  // Built from the member, because the parameter has been moved from by the time the body runs.
  dialer_ = option_.NewDialer(DialOptions());
}

api::ProxyInfo Mieru::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.DialerProxy;
  return info;
}

// The lock makes the check and the start one step: of two first dials at once, the second waits
// and then finds the client running. This is a plain function and not a coroutine, so the mutex is
// never held across a suspension.
Result<void> Mieru::ensureClientIsRunning() {
  std::lock_guard lock(mu_);
  if (client_->IsRunning()) return {};
  auto profile = client_->Load();
  if (!profile) return Fail(Error("mieru: no client profile stored"));
  if (auto r = client_->Store(std::move(*profile)); !r) return r;
  // The callback captures a copy of dialer_ and not this, so it doesn't reach back into the
  // adapter when the client dials the server.
  auto dialer = dialer_;
  auto r = client_->Start([dialer](Context ctx, std::string address) -> netio::Task<Result<netio::ConnPtr>> {
    co_return co_await dialer->DialContext(std::move(ctx), "tcp", std::move(address));
  });
  if (!r) return Failf("failed to start mieru client: {}", r.error());
  return {};
}

netio::Task<Result<api::ConnPtr>> Mieru::DialContext(Context ctx, api::MetadataPtr metadata) {
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(std::move(r.error()));
  auto target = metadataToMieruNetAddrSpec(*metadata);
  if (!target) co_return Failf("dial to {} failed: {}", metadata->RemoteAddress(), Error("invalid destination"));
  auto s = co_await client_->Dial(std::move(ctx), mieru::kCommandConnect, *target);
  if (!s) co_return Failf("dial to {} failed: {}", socks5::String(*target), s.error());
  co_return NewConn(std::move(*s), *this);
}

netio::Task<Result<api::PacketConnPtr>> Mieru::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  // Done before the target is worked out, so that the target is read from the metadata as
  // ResolveUDP leaves it. ctx is passed without a move because the dial below still needs it.
  if (auto r = co_await ResolveUDP(ctx, metadata); !r) co_return Fail(std::move(r.error()));
  if (auto r = ensureClientIsRunning(); !r) co_return Fail(std::move(r.error()));
  auto target = metadataToMieruNetAddrSpec(*metadata);
  if (!target) co_return Failf("dial to {} failed: {}", metadata->RemoteAddress(), Error("invalid destination"));
  auto s = co_await client_->Dial(std::move(ctx), mieru::kCommandUDPAssociate, *target);
  if (!s) co_return Failf("dial to {} failed: {}", socks5::String(*target), s.error());
  // The datagrams travel over the stream just opened, which the packet connection takes over.
  auto pc = packet::NewThreadSafePacketConn(std::make_shared<mieru::AssociatePacketConn>(std::move(*s)));
  co_return NewPacketConn(std::move(pc), *this);
}

Result<void> Mieru::Close() {
  std::lock_guard lock(mu_);
  // Closing a client that was never started, or closing twice, succeeds without doing anything.
  if (!client_->IsRunning()) return {};
  return client_->Stop();
}

Result<std::shared_ptr<Mieru>> NewMieru(MieruOption option) {
  auto config = buildMieruClientConfig(option);
  if (!config) return Failf("failed to build mieru client config: {}", config.error());
  auto client = std::make_unique<mieru::Client>();
  // The client may still refuse a config that passed validation, so this error has a prefix of its
  // own.
  if (auto r = client->Store(std::move(*config)); !r)
    return Failf("failed to store mieru client config: {}", r.error());
  int port = option.Port;
  // The dereference relies on the validation above: with port 0 the range is known to parse. Only
  // its first port goes into the adapter's address, so 2000-3000 shows as port 2000.
  if (port == 0) port = beginAndEndPortFromPortRange(option.PortRange)->first;
  const std::string addr = netio::JoinHostPort(option.Server, std::to_string(port));
  // Has to stay a statement of its own ahead of the return, which moves option away.
  auto base = BaseOptionOf(option, option.Name, addr, api::AdapterType::Mieru, option.UDP);
  return std::make_shared<Mieru>(std::move(base), std::move(option), std::move(client));
}

}  // namespace zelk::outbound
