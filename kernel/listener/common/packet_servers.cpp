#include "kernel/listener/common/packet_servers.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/runtime.h"
#include "kernel/common/sockopt/sockopt.h"
#include "kernel/common/log/log.h"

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
    out->sockets_.push_back(std::make_shared<PacketListener>(*pc, addr));
    opened.emplace_back(strand, *pc);
  }
  // Started only once every address is bound, so a failed Open leaves nothing serving.
  for (auto& [strand, pc] : opened) {
    asio::co_spawn(
        strand,
        [](std::weak_ptr<PacketServers> self, Start start, netio::PacketConnPtr pc, std::string kind) -> netio::Task<void> {
          auto server = co_await start(pc);
          if (!server) {
            log::Errorln("Start {} server error: {}", kind, server.error());
            co_return;
          }
          if (auto s = self.lock()) s->Keep(std::move(*server));
        }(out, start, pc, kind),
        asio::detached);
  }
  return out;
}

PacketServers::~PacketServers() { (void)Close(); }

void PacketServers::Keep(std::shared_ptr<void> server) {
  std::lock_guard lock(mu_);
  if (!closed_) servers_.push_back(std::move(server));
}

std::vector<std::string> PacketServers::AddrList() const { return AddressesOf(sockets_); }

Result<void> PacketServers::Close() {
  std::vector<std::shared_ptr<void>> servers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    servers.swap(servers_);
  }
  return CloseEach(sockets_);
}

}  // namespace zelk::listener::common
