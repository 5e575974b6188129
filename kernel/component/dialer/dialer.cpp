/*
 * Turns a network name and "host:port" into a connected or listening socket. DialContext applies
 * the options, resolves the host, unmaps the addresses and then either dials a lone address itself
 * or hands a dial function to a strategy for serial, parallel or two-family dialling; both routes
 * end in dialSingle, which picks interface and mark and opens the socket. ListenPacket makes the
 * same two choices for an unconnected UDP socket. Calls share the concurrency switch and the
 * global interface, finder, mark and resolver settings.
 */
#include "kernel/component/dialer/dialer.h"

#include <charconv>

#include "kernel/component/dialer/control.h"
#include "kernel/component/dialer/race.h"
#include "kernel/component/dialer/socket.h"
#include "kernel/component/dialer/tfo.h"

namespace zelk::dialer {
namespace {

std::atomic<bool> tcpConcurrent{false};

// Accepts decimal digits that fill the whole text: "443" gives 443, while "", "80x", "http" and
// "65536" (beyond uint16_t) give nullopt.
std::optional<uint16_t> ParsePort(std::string_view text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

// The call's own interface wins over the global one; the finder comes last, and just when an IP is
// known. An empty result means no binding.
std::string InterfaceFor(const option& opt, const std::optional<netio::IPAddr>& ip) {
  if (!opt.interfaceName.empty()) return opt.interfaceName;
  if (auto global = GlobalInterfaceName.Load(); !global.empty()) return global;
  if (auto finder = GlobalInterfaceFinder.Load(); finder && ip) return finder->FindInterfaceName(*ip);
  return {};
}

// 0 stands for unset, so a call cannot use it to switch the global mark off.
int32_t MarkFor(const option& opt) { return opt.routingMark != 0 ? opt.routingMark : GlobalRoutingMark.load(); }

netio::Task<Result<netio::ConnPtr>> dialSingle(Context ctx, option opt, std::string network, netio::IPAddr ip,
                                               std::string port) {
  auto [addr, portText] = resolver::LookupIP4P(ip, std::move(port));
  ip = *addr;
  // The address's text only where it is used: a dial of the socket's own needs none.
  auto target = [&] { return netio::JoinHostPort(ip.to_string(), portText); };
  // A custom dialer takes over completely: it gets the port as text, before it is parsed, and the
  // interface, mark, multipath and Fast Open settings below do not apply to it.
  if (opt.netDialer) co_return co_await opt.netDialer->DialContext(ctx, network, target());
  auto portNum = ParsePort(portText);
  if (!portNum) co_return Fail(OpError("dial", network, target(), Error("invalid port")));

  SocketDialer d;
  keepalive::SetNetDialer(d);
  d.MultipathTCP = opt.mpTcp;
  // Added before the mark, so a failed binding ends the dial before the mark is tried.
  if (auto iface = InterfaceFor(opt, ip); !iface.empty()) bindIfaceToDialer(iface, d, network, ip);
  if (const int32_t mark = MarkFor(opt); mark != 0) bindMarkToDialer(mark, d, network, ip);
  if (opt.tfo) co_return dialTFO(std::move(d), network, ip, *portNum);
  co_return co_await ConnectSocket(std::move(ctx), std::move(d), network, ip, *portNum);
}

}  // namespace

void SetTcpConcurrent(bool enabled) { tcpConcurrent.store(enabled); }
bool GetTcpConcurrent() { return tcpConcurrent.load(); }

Error ErrInvalidNetworkStack() { return Error("invalided network stack"); }

netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address,
                                                std::vector<Option> options) {
  option opt = applyOptions(options);
  if (opt.network == 4 || opt.network == 6) {
    // Replaces any family in the name: "tcp" or "tcp6" with 4 gives "tcp4". It has to happen
    // before the lookup, which picks its address family by this name.
    network = (network.find("tcp") != std::string::npos ? "tcp" : "udp") + std::to_string(opt.network);
  }

  auto hp = netio::SplitHostPort(address);
  if (!hp) co_return Failf("address {}: missing port in address", address);
  auto [host, port] = std::move(*hp);
  resolver::ResolverPtr r = opt.resolver ? opt.resolver : resolver::ProxyServerResolverHook.Load();
  Result<std::vector<netio::IPAddr>> ips;
  if (network == "tcp4" || network == "udp4") {
    ips = co_await resolver::LookupIPv4WithResolver(ctx, host, r);
  } else if (network == "tcp6" || network == "udp6") {
    ips = co_await resolver::LookupIPv6WithResolver(ctx, host, r);
  } else {
    ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  }
  if (!ips) co_return Fail(Errorf("dns resolve failed: {}", ips.error()));
  for (auto& ip : *ips) ip = api::Unmap(ip);

  // One address (a literal, most often): every strategy below dials just it and hands back
  // its result as it is, so it is dialled here, without the strategy's task, the dial
  // function and the copies of the options these hold.
  const bool knownNetwork = network == "tcp" || network == "udp" || network == "tcp4" || network == "tcp6" ||
                            network == "udp4" || network == "udp6";
  // An unknown network is kept out so that it still reaches the error at the end.
  if (ips->size() == 1 && knownNetwork) {
    co_return co_await dialSingle(std::move(ctx), std::move(opt), std::move(network), ips->front(), std::move(port));
  }

  // Captures by value and passes copies on: the function may be called once per address, and one
  // dial must not depend on what another has moved away.
  AddrDialFn dial = [ctx, opt, network, port](netio::IPAddr ip) { return dialSingle(ctx, opt, network, ip, port); };
  const bool concurrent = GetTcpConcurrent();
  if (network == "tcp" || network == "udp") {
    if (!concurrent) co_return co_await dualStackDialContext(serialDialContext, std::move(*ips), dial, opt.prefer);
    // With a preference the families stay two groups, dialled in parallel within each; without one
    // all addresses go into a single parallel dial.
    if (opt.prefer != 0) {
      co_return co_await dualStackDialContext(parallelDialContext, std::move(*ips), dial, opt.prefer);
    }
    co_return co_await parallelDialContext(std::move(*ips), dial);
  }
  if (network == "tcp4" || network == "tcp6" || network == "udp4" || network == "udp6") {
    if (concurrent) co_return co_await parallelDialContext(std::move(*ips), dial);
    co_return co_await serialDialContext(std::move(*ips), dial);
  }
  co_return Fail(ErrInvalidNetworkStack());
}

netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                       api::AddrPort rAddrPort, std::vector<Option> options) {
  (void)ctx;
  option opt = applyOptions(options);
  ListenConfig lc;
  if (opt.addrReuse) addrReuseToListenConfig(lc);
  std::optional<netio::IPAddr> remote;
  if (rAddrPort.Addr) remote = api::Unmap(*rAddrPort.Addr);
  std::string iface = InterfaceFor(opt, remote);
  // The control step sees the local address, often ":0", and would not skip on its own, so a
  // loopback remote has to drop the interface here, even one given in the options. The mark still
  // applies.
  if (remote && remote->is_loopback()) iface.clear();
  if (!iface.empty()) {
    auto bound = bindIfaceToListenConfig(iface, lc, network, address, rAddrPort);
    if (!bound) co_return Fail(bound.error());
    address = std::move(*bound);
  }
  if (const int32_t mark = MarkFor(opt); mark != 0) bindMarkToListenConfig(mark, lc, network, address);
  co_return co_await ListenUDP(std::move(lc), std::move(network), std::move(address), remote);
}

// The qualified name selects the free function; unqualified it would be this method calling
// itself.
netio::Task<Result<netio::ConnPtr>> Dialer::DialContext(Context ctx, std::string network, std::string address) {
  return dialer::DialContext(std::move(ctx), std::move(network), std::move(address), {WithOption(Opt)});
}

netio::Task<Result<netio::PacketConnPtr>> Dialer::ListenPacket(Context ctx, std::string network, std::string address,
                                                               api::AddrPort rAddrPort) {
  return dialer::ListenPacket(std::move(ctx), std::move(network), std::move(address), rAddrPort, {WithOption(Opt)});
}

Dialer NewDialer(std::vector<Option> options) { return Dialer(applyOptions(options)); }

}  // namespace zelk::dialer
