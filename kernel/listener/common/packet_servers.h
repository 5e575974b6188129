// The sockets of a QUIC protocol server inbound (TUIC, Hysteria2, ShadowQUIC, TrustTunnel): one
// UDP socket per address of the record's Listen text, each on a strand of its own with one
// server started on it. Closing closes the servers, whose QUIC listeners tell their
// connections of the end before they close their sockets; a socket no server took is closed
// at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/listener/common/listener.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::common {

// A started server as its sockets' owner sees it.
class PacketServer {
 public:
  virtual ~PacketServer() = default;
  // Ends the server; it closes its socket itself.
  virtual Result<void> Close() = 0;
};

// Any server with a Close.
template <class S>
std::shared_ptr<PacketServer> ServerOf(std::shared_ptr<S> server) {
  struct Of final : PacketServer {
    explicit Of(std::shared_ptr<S> s) : s(std::move(s)) {}
    Result<void> Close() override { return s->Close(); }
    std::shared_ptr<S> s;
  };
  return std::make_shared<Of>(std::move(server));
}

class PacketServers {
 public:
  // Makes and starts the server on `pc`, on the socket's strand; what it returns is kept and
  // closed by Close. A failure is logged with `kind`: the socket was already checked by the
  // caller's configuration, so only a fault of the server itself can end up there.
  using Start = std::function<netio::Task<Result<std::shared_ptr<PacketServer>>>(netio::PacketConnPtr pc)>;

  // The first listen error; the sockets opened before it are closed. A socket whose address
  // reuse cannot be set is served anyway ("Failed to Reuse UDP Address: %s").
  static Result<std::shared_ptr<PacketServers>> Open(const zelk::listener::inbound::ListenConfig& lc,
                                                     const std::string& listen, std::string kind, Start start);
  ~PacketServers();

  // The sockets' local addresses, in the order of the Listen text.
  std::vector<std::string> AddrList() const;
  // Closes every server, and the sockets no server took; the last error met.
  Result<void> Close();

 private:
  PacketServers() = default;
  void Keep(size_t socket, std::shared_ptr<PacketServer> server);

  // Not closed on their own: a socket a server took is its server's to close.
  std::vector<netio::PacketConnPtr> sockets_;
  std::mutex mu_;
  bool closed_ = false;                                 // under mu_
  std::vector<std::shared_ptr<PacketServer>> servers_;  // under mu_
  std::vector<bool> served_;                            // under mu_: by socket, a server took it
};

}  // namespace zelk::listener::common
