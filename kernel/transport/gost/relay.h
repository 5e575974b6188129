// The gost relay client: a dialer that reaches every target through a relay server (over
// TCP, optionally in TLS, optionally in the one stream of an smux session), sending one
// request that names the target and the credentials and reading one response. TCP targets
// get the raw stream; UDP targets get a packet connection of length-prefixed datagrams.
#pragma once

#include <memory>
#include <string>

#include "kernel/api/adapters.h"
#include "kernel/common/structure/decoder.h"

namespace zelk::gost {

struct RelayOption {
  std::string Server;
  int Port = 0;
  bool Forward = false;  // the request names no target: the server relays to its own
  bool TLS = false;
  bool Mux = false;
  std::string SNI;
  std::string Username;
  std::string Password;
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;

  static constexpr std::string_view kTypeName = "RelayOption";
  static constexpr auto kFields =
      structure::Fields(structure::Field("server", &RelayOption::Server, structure::kOmitEmpty),
                        structure::Field("port", &RelayOption::Port, structure::kOmitEmpty),
                        structure::Field("forward", &RelayOption::Forward, structure::kOmitEmpty),
                        structure::Field("tls", &RelayOption::TLS, structure::kOmitEmpty),
                        structure::Field("mux", &RelayOption::Mux, structure::kOmitEmpty),
                        structure::Field("sni", &RelayOption::SNI, structure::kOmitEmpty),
                        structure::Field("username", &RelayOption::Username, structure::kOmitEmpty),
                        structure::Field("password", &RelayOption::Password, structure::kOmitEmpty),
                        structure::Field("skip-cert-verify", &RelayOption::SkipCertVerify, structure::kOmitEmpty),
                        structure::Field("name-cert-verify", &RelayOption::NameCertVerify, structure::kOmitEmpty),
                        structure::Field("fingerprint", &RelayOption::Fingerprint, structure::kOmitEmpty),
                        structure::Field("certificate", &RelayOption::Certificate, structure::kOmitEmpty),
                        structure::Field("private-key", &RelayOption::PrivateKey, structure::kOmitEmpty),
                        structure::Field("client-fingerprint", &RelayOption::ClientFingerprint, structure::kOmitEmpty));
};

// Holds only its configuration: any number of dials may run at once.
class RelayDialer final : public api::Dialer {
 public:
  RelayDialer(std::shared_ptr<api::Dialer> base, RelayOption option)
      : base_(std::move(base)), option_(std::move(option)) {}

  // network "tcp*", address the target "host:port".
  netio::Task<Result<netio::ConnPtr>> DialContext(Context ctx, std::string network, std::string address) override;
  // network "udp*"; address is ignored; rAddrPort the target IP and port.
  netio::Task<Result<netio::PacketConnPtr>> ListenPacket(Context ctx, std::string network, std::string address,
                                                         api::AddrPort rAddrPort) override;

  const RelayOption& option() const { return option_; }

  // The TLS server name for a dial address: the SNI, else the server, else its host part.
  std::string serverName(std::string_view dialAddress) const;

 private:
  // The server connection after TLS and the smux stream, for a relay to target.
  netio::Task<Result<netio::ConnPtr>> dialRelayServer(Context ctx, std::string target) const;
  // Connects, writes the request and reads the response, all bounded by ctx.
  netio::Task<Result<netio::ConnPtr>> Open(Context ctx, uint8_t command, std::string target, uint16_t network) const;

  std::shared_ptr<api::Dialer> base_;
  RelayOption option_;
};

std::shared_ptr<RelayDialer> NewRelayDialer(std::shared_ptr<api::Dialer> base, RelayOption option);

}  // namespace zelk::gost
