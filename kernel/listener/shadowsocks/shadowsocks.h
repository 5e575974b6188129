// The Shadowsocks server inbound on the kernel's own cipher set: per address a TCP listener
// (optionally behind simple-obfs) whose streams carry the target in SOCKS form after
// decryption, and optionally a UDP socket whose datagrams do the same; with kcptun the UDP
// socket carries kcptun's streams instead, and there is no TCP listener. Streams reach the
// tunnel through the common handler (so UDP over TCP and multiplexing work), datagrams
// directly, as inbound type ShadowSocks.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/api/tunnel.h"
#include "kernel/listener/common/listener.h"
#include "kernel/listener/config/auth_server.h"
#include "kernel/listener/inbound/addition.h"
#include "kernel/listener/inbound/listen.h"
#include "kernel/transport/kcptun/config.h"

namespace zelk::listener::shadowsocks {

struct ServerConfig {
  std::string Listen;  // addresses joined by ","
  std::string Password;
  std::string Cipher;
  bool Udp = false;
  std::string ObfsMode;                  // "http", "tls", or empty for none
  config::TLSServer Security;            // its ShadowTLS or Restls layer in front of TCP, when on
  std::optional<kcptun::Config> KcpTun;  // streams over kcptun on UDP in place of TCP
};

class Listener {
 public:
  // "cipher not supported" (and the cipher set's key errors), "unsupported simple obfs mode:
  // %s"; the first listen error. Sockets
  // opened before a failure are closed. Without additions the traffic is named
  // "DEFAULT-SHADOWSOCKS".
  static Result<std::shared_ptr<Listener>> New(const boost::asio::any_io_executor& ex,
                                               zelk::listener::inbound::ListenConfig& lc, api::TunnelPtr tunnel,
                                               zelk::listener::inbound::Additions additions,
                                               const ServerConfig& config);
  ~Listener();

  // The TCP listeners' addresses, then the UDP sockets' local addresses.
  std::vector<std::string> AddrList() const;
  // Closes every socket; the last error.
  Result<void> Close();

 private:
  Listener() = default;
  std::vector<std::shared_ptr<listener::common::StreamListener>> tcp_;
  std::vector<std::shared_ptr<listener::common::PacketListener>> udp_;
};

}  // namespace zelk::listener::shadowsocks
