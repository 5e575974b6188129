// The MASQUE outbound. In its CONNECT-IP modes (HTTP/3, or HTTP/2 with `network: h2`) it holds
// a tunnel stack of its own (kernel/tun/netstack) with the entry's local addresses: TCP dials
// become TCP connections of that stack, UDP flows its unconnected UDP endpoints, and two pumps
// move the stack's IP packets through one CONNECT-IP tunnel (kernel/transport/masque). The
// tunnel is opened by the first connection that needs it, serves every later one, and is
// opened again by the next connection after it died; the stack keeps its state across tunnels.
// Each tunnel over HTTP/3 sets the stack's MTU to what one of its datagrams carries, when that
// is below the configured MTU, so that no packet the stack makes is too big to send.
// In the layer-4 mode (`network: h3-l4proxy`) each TCP connection is one HTTP/3 CONNECT on a
// shared QUIC connection, and there is no stack and no UDP.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/adapter/outbound/wireguard/ip_stack_option.h"
#include "kernel/common/context/context.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/resolver/resolver.h"
#include "kernel/transport/masque/l4_client.h"
#include "kernel/transport/quic/connection.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::outbound {

struct MasqueOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string PrivateKey;  // Base64 of a SEC 1 DER EC private key
  std::string PublicKey;   // Base64 of a SubjectPublicKeyInfo DER ECDSA key
  std::string Ip, Ipv6;
  std::string URI;
  std::string SNI;
  int MTU = 0;  // the stack's largest packet; 0: 1,280 bytes
  bool UDP = false;
  int HandshakeTimeout = 0;  // seconds; 0: bounded by the caller only
  bool SkipCertVerify = false;
  std::string NameCertVerify;  // accepted, no effect
  std::string Network;
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
  wireguard::IPStackOption IPStack;
  bool RemoteDnsResolve = false;
  std::vector<std::string> Dns;

  // The local prefixes, IPv4 first: "ip address parse error: %w", "ipv6 address parse error:
  // %w", "missing local address".
  Result<std::vector<tun::netstack::Prefix>> Prefixes() const;

  static constexpr std::string_view kTypeName = "MasqueOption";
  static constexpr auto kFields = structure::Fields(
      structure::Embed<BasicOption>(), structure::Field("name", &MasqueOption::Name),
      structure::Field("server", &MasqueOption::Server), structure::Field("port", &MasqueOption::Port),
      structure::Field("private-key", &MasqueOption::PrivateKey),
      structure::Field("public-key", &MasqueOption::PublicKey),
      structure::Field("ip", &MasqueOption::Ip, structure::kOmitEmpty),
      structure::Field("ipv6", &MasqueOption::Ipv6, structure::kOmitEmpty),
      structure::Field("uri", &MasqueOption::URI, structure::kOmitEmpty),
      structure::Field("sni", &MasqueOption::SNI, structure::kOmitEmpty),
      structure::Field("mtu", &MasqueOption::MTU, structure::kOmitEmpty),
      structure::Field("udp", &MasqueOption::UDP, structure::kOmitEmpty),
      structure::Field("handshake-timeout", &MasqueOption::HandshakeTimeout, structure::kOmitEmpty),
      structure::Field("skip-cert-verify", &MasqueOption::SkipCertVerify, structure::kOmitEmpty),
      structure::Field("name-cert-verify", &MasqueOption::NameCertVerify, structure::kOmitEmpty),
      structure::Field("network", &MasqueOption::Network, structure::kOmitEmpty),
      structure::Field("congestion-controller", &MasqueOption::CongestionController, structure::kOmitEmpty),
      structure::Field("cwnd", &MasqueOption::CWND, structure::kOmitEmpty),
      structure::Field("bbr-profile", &MasqueOption::BBRProfile, structure::kOmitEmpty),
      structure::Field("ip-stack", &MasqueOption::IPStack, structure::kOmitEmpty),
      structure::Field("remote-dns-resolve", &MasqueOption::RemoteDnsResolve, structure::kOmitEmpty),
      structure::Field("dns", &MasqueOption::Dns, structure::kOmitEmpty));
};

class Masque final : public Base {
 public:
  Masque(BaseOption base, MasqueOption option);
  ~Masque() override;

  netio::Task<Result<api::ConnPtr>> DialContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context ctx, api::MetadataPtr metadata) override;
  netio::Task<Result<void>> ResolveUDP(Context ctx, api::MetadataPtr metadata) override;
  api::ProxyInfo ProxyInfo() const override;
  bool IsL3Protocol(const api::Metadata&) override { return true; }
  Result<void> Close() override;

  // Construction's settled values (tests).
  bool L4Mode() const { return l4_ != nullptr; }
  bool H2Mode() const { return h2_; }
  const std::string& TunnelURI() const { return uri_; }
  const ca::TLSConfig& TLS() const { return *tls_; }
  const quic::Config& QuicSettings() const { return quic_config_; }
  size_t StackMTU() const { return stack_ ? stack_->MTU() : 0; }
  bool HasOwnResolver() const { return resolver_ != nullptr; }
  bool Running() const { return running_.load(); }
  // Tunnels opened so far (tests).
  int Tunnels() const { return tunnels_.load(); }

 private:
  friend Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);
  struct Tunnel;

  netio::Task<Result<void>> run(Context ctx);
  netio::Task<Result<void>> startLocked(Context ctx);
  netio::Task<Result<std::shared_ptr<quic::Connection>>> dialQuic(Context ctx);
  netio::Task<Result<api::ConnPtr>> dialContextL4(Context ctx, api::MetadataPtr metadata);
  netio::Task<Result<netio::ConnPtr>> dialTLS(Context ctx);
  // Waits for run_lock_ until ctx ends: false then.
  netio::Task<bool> acquireRunLock(const Context& ctx);
  void pump(std::shared_ptr<Tunnel> t);
  resolver::ResolverPtr Resolver() const;

  MasqueOption option_;
  std::shared_ptr<ca::TLSConfig> tls_;
  quic::Config quic_config_;
  std::shared_ptr<tun::netstack::Stack> stack_;
  resolver::ResolverPtr resolver_;
  std::string uri_;
  bool h2_ = false;
  std::shared_ptr<masque::L4Client> l4_;
  Context run_ctx_;
  CancelFunc run_cancel_;
  AsyncSemaphore run_lock_{1};
  std::atomic<bool> running_{false};
  std::atomic<bool> run_device_{false};
  std::atomic<int> tunnels_{0};
};

// Errors, in this order: "masque handshake timeout must be non-negative", the ip-stack checks,
// "failed to decode private key: %v", "failed to parse private key: %v", "failed to decode
// public key: %v", "failed to parse public key: %v", "failed to assert public key as ECDSA",
// "failed to prepare TLS config: %v", the local address errors of Prefixes and the MTU's
// (tun::netstack::CheckMTU) (CONNECT-IP modes), the name-server parser's (remote-dns-resolve
// with dns).
Result<std::shared_ptr<Masque>> NewMasque(MasqueOption option);

}  // namespace zelk::outbound
