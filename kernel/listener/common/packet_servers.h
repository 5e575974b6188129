// The sockets of a QUIC protocol server inbound (TUIC, Hysteria2): one UDP socket per address
// of the record's Listen text, each on a strand of its own with one server started on it.
// Closing a socket ends its server's accept loop; established connections then end at their
// idle time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/listener/common/listener.h"
#include "kernel/listener/inbound/listen.h"

namespace zelk::listener::common {

class PacketServers {
 public:
  // Makes and starts the server on `pc`, on the socket's strand; what it returns is kept until
  // Close. A failure is logged with `kind`: the socket was already checked by the caller's
  // configuration, so only a fault of the server itself can end up there.
  using Start = std::function<netio::Task<Result<std::shared_ptr<void>>>(netio::PacketConnPtr pc)>;

  // The first listen error; the sockets opened before it are closed. A socket whose address
  // reuse cannot be set is served anyway ("Failed to Reuse UDP Address: %s").
  static Result<std::shared_ptr<PacketServers>> Open(const zelk::listener::inbound::ListenConfig& lc,
                                                     const std::string& listen, std::string kind, Start start);
  ~PacketServers();

  // The sockets' local addresses, in the order of the Listen text.
  std::vector<std::string> AddrList() const;
  // Closes every socket; the last error met.
  Result<void> Close();

 private:
  PacketServers() = default;
  void Keep(std::shared_ptr<void> server);

  std::vector<std::shared_ptr<PacketListener>> sockets_;
  std::mutex mu_;
  bool closed_ = false;                         // under mu_
  std::vector<std::shared_ptr<void>> servers_;  // under mu_
};

}  // namespace zelk::listener::common
