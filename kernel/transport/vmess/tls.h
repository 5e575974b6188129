// The TLS layer of the stream transports: one entry point that puts ordinary TLS (with or
// without a browser ClientHello and Encrypted Client Hello), REALITY, or a TLS look-alike
// (ShadowTLS, Restls, JLS, TLSMirror) around a freshly dialled connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/ech/config.h"
#include "kernel/component/tls/reality_config.h"
#include "kernel/transport/jls/client.h"
#include "kernel/transport/restls/restls.h"
#include "kernel/transport/tlsmirror/config.h"
#include "kernel/transport/tlsmirror/enrollment.h"

namespace zelk::vmess {

struct ShadowTLSConfig {
  std::string Password;
  int Version = 2;
};

// The Restls client settings, built by the outbound with restls::NewRestlsConfig.
using RestlsConfig = restls::ClientConfig;

// The TLSMirror client settings an outbound reads.
using TLSMirrorConfig = tlsmirror::Config;

struct TLSConfig {
  std::string Host;  // SNI, and the certificate name unless NameCertVerify or FingerPrint applies
  bool SkipCertVerify = false;
  std::string NameCertVerify;
  std::string FingerPrint;  // certificate pin (SHA-256)
  std::string Certificate;  // client certificate for mutual TLS
  std::string PrivateKey;
  std::string ClientFingerprint;  // browser ClientHello; empty or "none": none
  std::vector<std::string> NextProtos;
  ech::ConfigPtr ECH;
  std::optional<ShadowTLSConfig> ShadowTLS;
  std::optional<RestlsConfig> Restls;
  std::optional<jls::Config> JLS;
  std::optional<tlsclient::RealityConfig> Reality;
  std::optional<TLSMirrorConfig> TLSMirror;
  // TLSMirror's way to its enrollment server (through the outbound itself), and the marks
  // that a dial made on that way carries.
  tlsmirror::EnrollmentDialerPtr TLSMirrorDialer;
  tlsmirror::DialMarks TLSMirrorMarks;

  // The plain client configuration: server name, verification switch, ALPN, then the kernel's
  // roots and clock, the pin or the name check, and the client certificate.
  Result<std::shared_ptr<ca::TLSConfig>> ToStdConfig() const;
};

// Runs the chosen client handshake over conn, bounded by the context; the connection to use
// from then on. On an error conn is left to the caller.
netio::Task<Result<netio::ConnPtr>> StreamTLSConn(Context ctx, netio::ConnPtr conn, TLSConfig config);

}  // namespace zelk::vmess
