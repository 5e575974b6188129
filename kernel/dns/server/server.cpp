/*
 * Runs the local DNS server: it opens the UDP and TCP listeners, answers each request through the
 * current service and packs the reply. ReCreateServer spawns two detached tasks that open the
 * sockets and hand their codec servers to the shared Server object. A configuration change can
 * overtake those tasks, so Server remembers that it was shut down and closes a codec server that
 * arrives late. The process-wide state is the current server with its address, under a mutex, and
 * the peer filter, which is swapped atomically.
 */
#include "kernel/dns/server/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/dns/server/codec_server.h"

namespace zelk::dns::server {
namespace asio = boost::asio;

namespace {

struct Current {
  std::mutex mu;
  // Starts as a server without service or sockets, so ReCreateServer can shut down the old server
  // without a null check.
  std::shared_ptr<Server> server = std::make_shared<Server>(nullptr);
  std::string address;
};

Current& current() {
  static Current c;
  return c;
}

// A requester that announces less than 512 bytes still gets 512: a size of 100 gives 512, and 4096
// stays 4096.
size_t RequestSize(const message::Msg& request) {
  if (!request.edns) return message::kMinMsgSize;
  return std::max<size_t>(request.edns->udp_size, message::kMinMsgSize);
}

void ReuseAddress(const netio::PacketConn& conn) {
  auto lease = conn.NativeHandle();
  if (!lease) return;
  int on = 1;
  if (::setsockopt(lease.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    log::Warnln("Failed to Reuse UDP Address: {}", std::strerror(errno));
  }
}

// The arguments are taken by value because the task is detached and outlives the call that spawned
// it.
netio::Task<void> serveUDP(std::shared_ptr<Server> server, std::string addr,
                           std::shared_ptr<api::InboundListenConfig> lc) {
  auto conn = lc->ListenPacket(Context::Background(), "udp", addr);
  if (!conn) {
    log::Errorln("Start DNS server(UDP) error: {}", conn.error());
    co_return;
  }
  ReuseAddress(**conn);
  log::Infoln("DNS server(UDP) listening at: {}", (*conn)->LocalAddr().String());
  auto s = std::make_shared<udpServer>(*conn, server->UDPHandler());
  // Handed over before Serve, which runs as long as the server does; afterwards Shutdown could not
  // reach the socket.
  server->SetUDPServer(s);
  co_await s->Serve();
}

netio::Task<void> serveTCP(std::shared_ptr<Server> server, std::string addr,
                           std::shared_ptr<api::InboundListenConfig> lc) {
  auto listener = lc->Listen(Context::Background(), "tcp", addr);
  if (!listener) {
    log::Errorln("Start DNS server(TCP) error: {}", listener.error());
    co_return;
  }
  log::Infoln("DNS server(TCP) listening at: {}", (*listener)->LocalAddr().String());
  auto s = std::make_shared<tcpServer>(*listener, server->TCPHandler());
  server->SetTCPServer(s);
  co_await s->Serve();
}

}  // namespace

netio::Task<std::vector<std::byte>> serverHandler::ServeDNS(message::Msg request) const {
  // Loaded once per request, so a service swapped out meanwhile stays alive until this request is
  // done.
  auto service = server->CurrentService();
  Result<message::Msg> served = Fail(Error("no DNS service"));
  // No caller can cancel a request of the local server.
  if (service) served = co_await service->ServeMsg(Context::Background(), request);
  message::Msg reply;
  if (served) {
    reply = std::move(*served);
    if (isUDP) (void)message::Truncate(reply, RequestSize(request));
  } else {
    reply = message::ReplyTo(request);
    reply.SetRcode(message::rcode::ServerFailure);
  }
  auto wire = message::Pack(reply);
  if (!wire) {
    log::Debugln("[DNS Server] pack reply failed: {}", wire.error());
    co_return std::vector<std::byte>{};
  }
  co_return std::move(*wire);
}

// Stores the codec server for a later Shutdown, or shuts it at once if Shutdown came first. Flag
// and slot are handled under one lock, so no codec server slips between the two. The lock is
// released before s->Shutdown(), as in Shutdown below.
template <class S>
void Server::adopt(std::shared_ptr<S> s, std::shared_ptr<S>& slot) {
  std::unique_lock lock(mu_);
  if (!shutdown_) {
    slot = std::move(s);
    return;
  }
  lock.unlock();
  s->Shutdown();
}

void Server::SetUDPServer(std::shared_ptr<udpServer> s) { adopt(std::move(s), udp_server_); }
void Server::SetTCPServer(std::shared_ptr<tcpServer> s) { adopt(std::move(s), tcp_server_); }

void Server::Shutdown() {
  std::shared_ptr<udpServer> udp;
  std::shared_ptr<tcpServer> tcp;
  {
    std::lock_guard lock(mu_);
    shutdown_ = true;
    // Moving the pointers out leaves the slots empty, so a second Shutdown finds nothing to close.
    udp = std::move(udp_server_);
    tcp = std::move(tcp_server_);
  }
  if (udp) udp->Shutdown();
  if (tcp) tcp->Shutdown();
}

void ReCreateServer(const asio::any_io_executor& ex, std::string addr, std::shared_ptr<api::InboundListenConfig> lc,
                    relay::ServicePtr service) {
  auto& c = current();
  std::lock_guard lock(c.mu);
  // The listen configuration is not looked at here, so a change in it alone has no effect on open
  // sockets. Without a service the same address goes on to the stop below.
  if (addr == c.address && service) {
    c.server->SetService(std::move(service));
    return;
  }
  c.server->Shutdown();
  // Requests that still reach the old server now find no service and get SERVFAIL.
  c.server->SetService(nullptr);
  // Cleared before the checks, so each early return below leaves no address reported as served.
  c.address.clear();
  if (addr.empty() || !lc || !service) return;
  auto hp = netio::SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: {}", fmt::format("address {}: missing port in address", addr));
    return;
  }
  if (hp->second.empty() || hp->second == "0") return;
  // Recorded before the listeners open; a failure to open is only logged by its task and does not
  // clear it.
  c.address = addr;
  c.server = std::make_shared<Server>(std::move(service));
  // Both listener tasks on one strand, which every operation on the sockets then goes
  // through: the executor itself when it is a strand (the sockets must be used inside it).
  const bool isStrand = ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr;
  const auto strand = isStrand ? ex : NewStrandOf(ex);
  asio::co_spawn(strand, serveUDP(c.server, addr, lc), asio::detached);
  asio::co_spawn(strand, serveTCP(c.server, addr, lc), asio::detached);
}

namespace {

std::atomic<std::shared_ptr<const PeerFilter>>& Filter() {
  static std::atomic<std::shared_ptr<const PeerFilter>> filter;
  return filter;
}

}  // namespace

void SetPeerFilter(PeerFilter filter) {
  // An empty function is stored as null, which lets every peer in.
  Filter().store(filter ? std::make_shared<const PeerFilter>(std::move(filter)) : nullptr);
}

bool PeerAllowed(const netio::Addr& peer) {
  // The loaded pointer keeps the filter alive during the call, even if another one is installed
  // meanwhile.
  auto filter = Filter().load();
  if (!filter || (*filter)(peer)) return true;
  log::Debugln("[DNS Server] drop query from {}: not allowed to use the local ports", peer.String());
  return false;
}

std::string ServedAddress() {
  auto& c = current();
  std::lock_guard lock(c.mu);
  return c.address;
}

}  // namespace zelk::dns::server
