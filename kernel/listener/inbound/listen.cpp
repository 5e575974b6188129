/*
 * Opens listening TCP and UDP sockets once the network name and the address have been checked. A
 * call runs preResolve first, then builds SocketOptions from the routing mark and the process-wide
 * settings of that moment, and hands both to the socket helpers. The per-thread variants ask
 * IoExecutorsOf for the I/O threads behind the executor and open one socket for each, or a single
 * socket when there are fewer than two. A changed setting therefore reaches sockets opened later.
 */
#include "kernel/listener/inbound/listen.h"

#include <array>

#include "kernel/common/atomic/typed.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/sockopt/sockopt.h"
#include "kernel/component/keepalive/keepalive.h"
#include "kernel/listener/inbound/socket.h"

namespace zelk::listener::inbound {
namespace {

// Shared by every ListenConfig, hence atomic; each flag is read on its own, so a reader may see
// one new value beside one old.
atomic::Bool tfo_;
atomic::Bool mptcp_;

bool IsIPNetwork(const std::string& n) {
  static constexpr std::array<std::string_view, 9> kNets = {"ip",   "ip4", "ip6",  "tcp", "tcp4",
                                                            "tcp6", "udp", "udp4", "udp6"};
  for (auto k : kNets) {
    if (n == k) return true;
  }
  return false;
}

// The address a UDP socket of `network` listens on, or why there is none.
Result<std::string> PacketAddress(const std::string& network, const std::string& address) {
  auto addr = preResolve(network, address);
  if (!addr) return Fail(addr.error());
  // preResolve lets the tcp and ip networks through as well and passes unknown names unchanged, so
  // the UDP check has to be made here.
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Fail(OpError("listen", network, *addr, Error("unknown network " + network)));
  return addr;
}

}  // namespace

void SetTfo(bool on) { tfo_.Store(on); }
bool Tfo() { return tfo_.Load(); }
void SetMPTCP(bool on) { mptcp_.Store(on); }
bool MPTCP() { return mptcp_.Load(); }

Result<std::string> preResolve(const std::string& network, const std::string& address) {
  if (!IsIPNetwork(network)) return address;
  auto split = netio::SplitHostPort(address);
  if (!split || split->first.empty()) return address;
  // The match is exact, so LOCALHOST falls through to the literal check and fails; no name is
  // looked up here.
  if (split->first == "localhost") {
    if (network == "ip6" || network == "tcp6" || network == "udp6") return netio::JoinHostPort("::1", split->second);
    return netio::JoinHostPort("127.0.0.1", split->second);
  }
  if (!netio::ParseIP(split->first)) return Failf("invalid network address: {}", address);
  return address;
}

ListenConfig::ListenConfig(boost::asio::any_io_executor ex, int32_t routeMark)
    : ex_(std::move(ex)), route_mark_(routeMark) {}

ListenConfigPtr NewListenConfig(boost::asio::any_io_executor ex, int32_t routeMark) {
  return std::make_shared<ListenConfig>(std::move(ex), routeMark);
}

static SocketOptions MakeOptions(int32_t mark) {
  SocketOptions o;
  // A mark of 0 means none, and no hook is installed. The mark is captured by value, so a later
  // SetRouteMark does not alter options already made.
  if (mark != 0) o.control = [mark](int fd) { return sockopt::RawConnMark(fd, mark); };
  o.keepAlive = keepalive::Current();
  o.mptcp = MPTCP();
  o.tfo = Tfo();
  return o;
}

// Only the mark applies to a packet socket.
static SocketOptions PacketOptions(int32_t mark) {
  SocketOptions o = MakeOptions(mark);
  o.tfo = o.mptcp = false;
  o.keepAlive.reset();
  return o;
}

Result<std::shared_ptr<netio::TcpListener>> ListenConfig::Listen(const Context&, const std::string& network,
                                                                 const std::string& address) {
  auto addr = preResolve(network, address);
  if (!addr) return Fail(addr.error());
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Fail(OpError("listen", network, *addr, Error("unknown network " + network)));
  return ListenTCPSocket(ex_, network, *addr, MakeOptions(route_mark_));
}

Result<std::vector<std::shared_ptr<netio::TcpListener>>> ListenConfig::ListenPerThread(const Context& ctx,
                                                                                       const std::string& address) {
  auto executors = IoExecutorsOf(ex_);
  // With no more than one I/O thread the plain Listen does the work, and its socket is wrapped in
  // a list so that callers handle one shape.
  if (executors.size() < 2) {
    auto l = Listen(ctx, "tcp", address);
    if (!l) return Fail(l.error());
    return std::vector<std::shared_ptr<netio::TcpListener>>{std::move(*l)};
  }
  auto addr = preResolve("tcp", address);
  if (!addr) return Fail(addr.error());
  return ListenTCPSockets(executors, "tcp", *addr, MakeOptions(route_mark_));
}

Result<netio::PacketConnPtr> ListenConfig::ListenPacket(const Context&, const std::string& network,
                                                        const std::string& address) {
  auto addr = PacketAddress(network, address);
  if (!addr) return Fail(addr.error());
  return ListenUDPSocket(ex_, network, *addr, PacketOptions(route_mark_));
}

Result<std::vector<ListenConfig::PacketSocket>> ListenConfig::ListenPacketPerThread(const std::string& network,
                                                                                    const std::string& address,
                                                                                    size_t most) {
  auto addr = PacketAddress(network, address);
  if (!addr) return Fail(addr.error());
  auto executors = IoExecutorsOf(ex_);
  // With four threads, a limit of 8 keeps four sockets and a limit of 2 keeps two; 0 or 1 leads to
  // the single socket below.
  if (executors.size() > most) executors.resize(most);
  if (executors.size() < 2) {
    auto pc = ListenUDPSocket(ex_, network, *addr, PacketOptions(route_mark_));
    if (!pc) return Fail(pc.error());
    return std::vector<PacketSocket>{PacketSocket{ex_, std::move(*pc)}};
  }
  // The strands replace the thread executors before the sockets open, so a socket and the executor
  // returned beside it are the same strand.
  for (auto& ex : executors) ex = NewStrandHere(ex);
  auto pcs = ListenUDPSockets(executors, network, *addr, PacketOptions(route_mark_));
  if (!pcs) return Fail(pcs.error());
  std::vector<PacketSocket> out;
  // Pairs by index, which relies on one socket per executor coming back in the order given.
  for (size_t i = 0; i < executors.size(); ++i) out.push_back(PacketSocket{executors[i], std::move((*pcs)[i])});
  return out;
}

}  // namespace zelk::listener::inbound
