// The OpenVPN outbound: connections travel as IP packets through an OpenVPN 2.x tunnel (routed
// device) to one server. The first dial dials the server, runs the client session's handshake
// and builds a tunnel stack (kernel/tun/netstack) with the addresses the server pushed; later
// dials share that session until it fails, and the next dial then starts a new one. Packet
// loops move the stack's packets through the session and watch its liveness (ping,
// ping-restart). Nothing is sent until the first dial. A session runs on the event loop of the
// dial that started it and stops as that loop is destroyed.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/wireguard/ip_stack_option.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/transport/openvpn/client.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::outbound {

struct OpenVPNOption : BasicOption {
  std::string Name, Server;
  int Port = 0;
  std::string Proto, Dev, Cipher;
  std::vector<std::string> DataCiphers;
  std::string DataCipherFallback, Auth, CompLZO, CA, Cert, Key, TLSAuth, KeyDirection, TLSCrypt, TLSCryptV2, Username,
      Password;
  std::map<std::string, std::string> PeerInfo;
  int Ping = 0, PingRestart = 0;
  std::optional<int64_t> TranWindow;
  int HandshakeTimeout = 0;
  int MTU = 0;
  bool UDP = false;
  wireguard::IPStackOption IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  static constexpr std::string_view kTypeName = "OpenVPNOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &OpenVPNOption::Name),
      structure::Field("server", &OpenVPNOption::Server), structure::Field("port", &OpenVPNOption::Port),
      structure::Field("proto", &OpenVPNOption::Proto, structure::kOmitEmpty),
      structure::Field("dev", &OpenVPNOption::Dev, structure::kOmitEmpty),
      structure::Field("cipher", &OpenVPNOption::Cipher, structure::kOmitEmpty),
      structure::Field("data-ciphers", &OpenVPNOption::DataCiphers, structure::kOmitEmpty),
      structure::Field("data-ciphers-fallback", &OpenVPNOption::DataCipherFallback, structure::kOmitEmpty),
      structure::Field("auth", &OpenVPNOption::Auth, structure::kOmitEmpty),
      structure::Field("comp-lzo", &OpenVPNOption::CompLZO, structure::kOmitEmpty),
      structure::Field("ca", &OpenVPNOption::CA), structure::Field("cert", &OpenVPNOption::Cert, structure::kOmitEmpty),
      structure::Field("key", &OpenVPNOption::Key, structure::kOmitEmpty),
      structure::Field("tls-auth", &OpenVPNOption::TLSAuth, structure::kOmitEmpty),
      structure::Field("key-direction", &OpenVPNOption::KeyDirection, structure::kOmitEmpty),
      structure::Field("tls-crypt", &OpenVPNOption::TLSCrypt, structure::kOmitEmpty),
      structure::Field("tls-crypt-v2", &OpenVPNOption::TLSCryptV2, structure::kOmitEmpty),
      structure::Field("username", &OpenVPNOption::Username, structure::kOmitEmpty),
      structure::Field("password", &OpenVPNOption::Password, structure::kOmitEmpty),
      structure::Field("peer-info", &OpenVPNOption::PeerInfo, structure::kOmitEmpty),
      structure::Field("ping", &OpenVPNOption::Ping, structure::kOmitEmpty),
      structure::Field("ping-restart", &OpenVPNOption::PingRestart, structure::kOmitEmpty),
      structure::Field("tran-window", &OpenVPNOption::TranWindow, structure::kOmitEmpty),
      structure::Field("handshake-timeout", &OpenVPNOption::HandshakeTimeout, structure::kOmitEmpty),
      structure::Field("mtu", &OpenVPNOption::MTU, structure::kOmitEmpty),
      structure::Field("udp", &OpenVPNOption::UDP, structure::kOmitEmpty),
      structure::Field("ip-stack", &OpenVPNOption::IPStack, structure::kOmitEmpty),
      structure::Field("remote-dns-resolve", &OpenVPNOption::RemoteDnsResolve, structure::kOmitEmpty),
      structure::Field("dns", &OpenVPNOption::Dns, structure::kOmitEmpty));
};

class OpenVPN final : public Base {
 public:
  OpenVPN(BaseOption base, OpenVPNOption option);
  ~OpenVPN() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return true; }
  Result<void> Close() override;

  const transport::openvpn::ClientConfig& Config() const { return *config_; }
  // Sessions started so far (tests).
  int Sessions() const { return sessions_.load(); }

 private:
  friend Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);
  struct Session;
  // The running session's stack, starting one when there is none.
  netio::Task<Result<std::shared_ptr<tun::netstack::Stack>>> run(Context ctx);
  netio::Task<Result<std::shared_ptr<Session>>> startLocked(Context ctx);
  netio::Task<Result<transport::openvpn::PacketIOPtr>> openPacketIO(Context ctx);
  void startPacketLoops(std::shared_ptr<Session> s);
  void stop(const std::shared_ptr<Session>& s);

  OpenVPNOption option_;
  std::shared_ptr<transport::openvpn::ClientConfig> config_;
  std::vector<std::string> dns_;
  resolver::ResolverPtr resolver_;
  notify::AsyncMutex run_lock_;
  std::mutex mu_;  // session_
  std::shared_ptr<Session> session_;
  Context run_ctx_;
  std::optional<CancelFunc> run_cancel_;
  std::atomic<int> sessions_{0};
};

// "openvpn handshake timeout must be non-negative", "openvpn tran-window must be
// non-negative", "openvpn tran-window is too large", the ip-stack checks, the MTU's
// (tun::netstack::CheckMTU), the client configuration's checks, the name-server parser's
// errors.
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(OpenVPNOption option);

}  // namespace zelk::outbound
