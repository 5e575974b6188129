// The local DNS server on the `dns` section's listen address: one task serves UDP and one TCP,
// and every request runs in a task of its own. The process keeps one current server; each
// configuration apply calls ReCreateServer, which swaps only the service when the address is
// unchanged (the sockets stay, whatever else changed) and otherwise closes and reopens.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/listener.h"
#include "kernel/dns/relay/relay.h"

namespace zelk::dns::server {

class Server;
class udpServer;
class tcpServer;

// What the codec's servers call for each request.
struct serverHandler {
  std::shared_ptr<Server> server;
  bool isUDP = false;
  // The reply in wire form: SERVFAIL when the service fails; for UDP truncated to the
  // requester's payload size (512 without EDNS0). Empty only when not even that packs.
  netio::Task<std::vector<std::byte>> ServeDNS(message::Msg request) const;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  explicit Server(relay::ServicePtr service) : service_(std::move(service)) {}
  // Taken by the next request.
  void SetService(relay::ServicePtr service) { service_.store(std::move(service)); }
  relay::ServicePtr CurrentService() const { return service_.load(); }
  serverHandler UDPHandler() { return {shared_from_this(), true}; }
  serverHandler TCPHandler() { return {shared_from_this(), false}; }

  // The listener tasks hand over their codec servers; after Shutdown they are shut at once.
  void SetUDPServer(std::shared_ptr<udpServer> s);
  void SetTCPServer(std::shared_ptr<tcpServer> s);
  void Shutdown();

 private:
  template <class S>
  void adopt(std::shared_ptr<S> s, std::shared_ptr<S>& slot);

  std::atomic<relay::ServicePtr> service_;
  std::mutex mu_;
  bool shutdown_ = false;
  std::shared_ptr<udpServer> udp_server_;
  std::shared_ptr<tcpServer> tcp_server_;
};

// Keeps, replaces or stops the local DNS server. Called by the configuration apply only, one
// call at a time. `ex` is the executor on which the listen configuration opens its sockets;
// the listener tasks run on it when it is a strand, else on a strand of it. No address, listen configuration or service
// stops the server; an address whose port is empty or 0 listens nowhere.
void ReCreateServer(const boost::asio::any_io_executor& ex, std::string addr,
                    std::shared_ptr<api::InboundListenConfig> lc, relay::ServicePtr service);

// The address being served ("" when none).
std::string ServedAddress();

// Which peers the server answers; a query from any other is dropped (UDP) or its connection
// closed (TCP). The configuration apply installs the rule of the local proxy ports (LAN access
// and its address lists); unset: every peer.
using PeerFilter = std::function<bool(const netio::Addr& peer)>;
void SetPeerFilter(PeerFilter filter);
bool PeerAllowed(const netio::Addr& peer);

}  // namespace zelk::dns::server
