// The ShadowTLS client: over a TCP connection to a ShadowTLS server it runs a TLS client
// handshake meant for the handshake server behind it, checks (versions 2 and 3) that a
// ShadowTLS server answered, and returns the stream for the inner protocol: the bare
// connection (version 1), record framing led by the hash code (version 2) or tagged records
// (version 3).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/transport/shadowtls/v3_auth.h"

namespace zelk::shadowtls {

// The settings the outbound option parser keeps.
struct Config {
  std::string Password;
  int Version = 2;
};

// 1, 2 and 3 pass; anything else is "shadow-tls: unknown protocol version: %d".
Result<void> checkVersion(int version);
// Version 0 means 2.
Result<Config> NewConfig(std::string password, int version);

// Runs a complete TLS client handshake over the connection, with the session-ID generator
// (may be empty) as the hello's session-ID step; the finished TLS connection, whose unread
// transport bytes the caller takes over.
using TLSHandshakeFunc = std::function<netio::Task<Result<std::shared_ptr<tls::Conn>>>(
    Context ctx, netio::ConnPtr conn, TLSSessionIDGeneratorFunc generator)>;

class Client {
 public:
  Client(int version, std::string password, bool strictMode, TLSHandshakeFunc tlsHandshake)
      : version_(version),
        password_(std::move(password)),
        strict_mode_(strictMode),
        tls_handshake_(std::move(tlsHandshake)) {}

  // The stream for the inner protocol. Errors: "shadow-tls: connection and TLS handshake are
  // required", "shadow-tls: TLS 1.3 is not supported" (strict mode), "shadow-tls: traffic
  // hijacked", and the handshake's own. conn is never closed here.
  netio::Task<Result<netio::ConnPtr>> DialContextConn(Context ctx, netio::ConnPtr conn) const;

 private:
  int version_;
  std::string password_;
  bool strict_mode_;
  TLSHandshakeFunc tls_handshake_;
};

Result<Client> NewClient(int version, std::string password, bool strictMode, TLSHandshakeFunc tlsHandshake);

// The full client settings of the stream TLS layer and of the shadow-tls plugins.
struct ShadowTLSOption {
  std::string Password;
  std::string Host;         // server name sent and verified
  std::string Fingerprint;  // certificate pin
  std::string Certificate;  // client certificate
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser ClientHello to imitate
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// The TLS handshake of a client of the version over these settings: version 1 a plain
// TLS 1.2 one, otherwise the browser ClientHello the fingerprint names (a plain one when it
// names none; version 2 without the X25519MLKEM768 share; only "http/1.1" offered when the
// ALPN list is exactly that), bounded by the context.
TLSHandshakeFunc MakeTLSHandshake(std::shared_ptr<const ca::TLSConfig> config, int version,
                                  std::string clientFingerprint);

// The ShadowTLS handshake over conn with the option's TLS settings, bounded by the context.
// Errors: "shadow-tls: nil client option", "shadow-tls: unknown protocol version: %d", those
// of the TLS settings and those of DialContextConn. The option must outlive the awaited call.
netio::Task<Result<netio::ConnPtr>> NewShadowTLS(Context ctx, netio::ConnPtr conn, const ShadowTLSOption* option);

}  // namespace zelk::shadowtls
