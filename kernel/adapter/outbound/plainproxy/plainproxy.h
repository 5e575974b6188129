// What the outbounds of the plain proxy protocols (SOCKS5, HTTP CONNECT) share: the base built
// from the entry's server and common keys, the optional TLS client configuration for the
// server, the TLS step on a fresh connection, and the dial that runs the protocol's handshake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/option.h"
#include "kernel/component/ca/tls_config.h"

namespace zelk::outbound::plainproxy {

// Name, "server:port" (server in brackets when it holds a colon), kind, provider and the
// socket options of the common keys.
BaseOption MakeBaseOption(const BasicOption& basic, std::string name, const std::string& server, int port,
                          api::AdapterType type, bool udp);

struct TLSSettings {
  std::string ServerName;
  bool SkipCertVerify = false;
  std::string Fingerprint;
  std::string NameCertVerify;
  std::string Certificate;
  std::string PrivateKey;
};
// The client configuration completed with the kernel's roots, clock, pin, name check and client
// key pair; their error unchanged.
Result<std::shared_ptr<const ca::TLSConfig>> MakeTLSConfig(TLSSettings settings);

// For a record with the common TLS keys: no configuration while its "tls" is off.
template <class Option>
Result<std::shared_ptr<const ca::TLSConfig>> TLSConfigOf(const Option& o, std::string serverName) {
  if (!o.TLS) return nullptr;
  return MakeTLSConfig({.ServerName = std::move(serverName),
                        .SkipCertVerify = o.SkipCertVerify,
                        .Fingerprint = o.Fingerprint,
                        .NameCertVerify = o.NameCertVerify,
                        .Certificate = o.Certificate,
                        .PrivateKey = o.PrivateKey});
}

// The base's information with the entry's "dialer-proxy".
api::ProxyInfo ProxyInfoOf(const Base& adapter, const BasicOption& option);

// The TLS client handshake on c, bounded by ctx; failure is "<addr> connect error: <cause>".
// On an error c is left to the caller.
netio::Task<Result<netio::ConnPtr>> ClientTLS(Context ctx, netio::ConnPtr c,
                                              std::shared_ptr<const ca::TLSConfig> config, std::string addr);

using StreamConnFn = std::function<netio::Task<Result<netio::ConnPtr>>(Context, netio::ConnPtr, api::MetadataPtr)>;
// Dials "tcp" to the adapter's server with its dialer ("<addr> connect error: <cause>"), runs
// streamConn on the connection (closing it when that fails) and wraps the result for the adapter.
netio::Task<Result<api::ConnPtr>> Dial(Context ctx, api::MetadataPtr metadata, Base& adapter,
                                       std::shared_ptr<api::Dialer> dialer, StreamConnFn streamConn);

}  // namespace zelk::outbound::plainproxy
