/*
 * Binds one UDP socket per listed address, starts a server on each and closes them as a unit. Open
 * binds all addresses before it spawns the start tasks; a successful start hands its server to
 * Keep if the owner still exists. The mutex guards the closed flag and the lists of servers and
 * served sockets, since start tasks and Close may run on different threads.
 */
#include "kernel/listener/common/packet_servers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/log/log.h"
#include "kernel/common/runtime/runtime.h"
#include "kernel/common/sockopt/sockopt.h"

namespace zelk::listener::common {

namespace asio = boost::asio;

Result<std::shared_ptr<PacketServers>> PacketServers::Open(const zelk::listener::inbound::ListenConfig& lc,
                                                           const std::string& listen, std::string kind, Start start) {
  std::shared_ptr<PacketServers> out(new PacketServers());
  std::vector<std::pair<asio::any_io_executor, netio::PacketConnPtr>> opened;
  for (const std::string& addr : SplitAddressList(listen)) {
    const auto strand = NewStrandOf(lc.Executor());
    zelk::listener::inbound::ListenConfig onStrand(strand, lc.RouteMark());
    auto pc = onStrand.ListenPacket(Context::Background(), "udp", addr);
    if (!pc) {
      (void)out->Close();
      return Fail(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: {}", r.error());
    out->sockets_.push_back(*pc);
    opened.emplace_back(strand, *pc);
  }
  // Sized before the first task is spawned, because Keep writes into it by socket index and may
  // run on another thread at once.
  out->served_.assign(opened.size(), false);
  // Started only once every address is bound, so a failed Open leaves nothing serving.
  for (size_t i = 0; i < opened.size(); ++i) {
    auto& [strand, pc] = opened[i];
    // The lambda takes parameters instead of captures, so they live in the coroutine's own frame.
    // The weak pointer lets the owner go away while a server is still starting.
    asio::co_spawn(
        strand,
        [](std::weak_ptr<PacketServers> self, Start start, netio::PacketConnPtr pc, std::string kind,
           size_t socket) -> netio::Task<void> {
          auto server = co_await start(pc);
          if (!server) {
            log::Errorln("Start {} server error: {}", kind, server.error());
            co_return;
          }
          if (auto s = self.lock()) {
            s->Keep(socket, std::move(*server));
          } else {
            (void)(*server)->Close();
          }
        }(out, start, pc, kind, i),
        asio::detached);
  }
  return out;
}

PacketServers::~PacketServers() { (void)Close(); }

// Settles the race with Close under the lock: a server that arrives after it is closed here, once
// the lock is released, instead of being stored where no later step would close it.
void PacketServers::Keep(size_t socket, std::shared_ptr<PacketServer> server) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      servers_.push_back(std::move(server));
      served_[socket] = true;
      return;
    }
  }
  (void)server->Close();
}

std::vector<std::string> PacketServers::AddrList() const {
  std::vector<std::string> out;
  for (const auto& pc : sockets_) out.push_back(pc->LocalAddr().String());
  return out;
}

Result<void> PacketServers::Close() {
  std::vector<std::shared_ptr<PacketServer>> servers;
  std::vector<bool> served;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    servers.swap(servers_);
    served = served_;
  }
  Result<void> last;
  for (auto& s : servers) {
    if (auto r = s->Close(); !r) last = r;
  }
  for (size_t i = 0; i < sockets_.size(); ++i) {
    // The served list is still empty when Open fails halfway; the size check then lets all sockets
    // bound so far be closed.
    if (i < served.size() && served[i]) continue;
    if (auto r = sockets_[i]->Close(); !r) last = r;
  }
  return last;
}

}  // namespace zelk::listener::common
