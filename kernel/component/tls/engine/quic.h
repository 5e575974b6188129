// The engine's QUIC mode (RFC 9001 section 4): the same TLS 1.3 handshake, but its messages
// travel in QUIC CRYPTO frames at each encryption level instead of in records, its traffic
// secrets go to the QUIC connection per level instead of becoming record ciphers, and a fatal
// alert becomes a CRYPTO_ERROR connection close. There is no ChangeCipherSpec, no
// middlebox-compatibility session id (section 8.4) and no TLS 1.2.
#pragma once

#include <memory>

#include "kernel/common/netio/conn.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/constants.h"
#include "kernel/component/tls/engine/crypto.h"
#include "kernel/component/tls/engine/server.h"

namespace zelk::tls {

// Encryption levels in the order a handshake reaches them (0-RTT has keys of its own).
enum class QuicLevel : uint8_t { kInitial, kEarlyData, kHandshake, kApplication };

// What a QUIC connection offers its handshake. All calls come from the handshake's task on the
// connection's strand.
class QuicHandshakeIO {
 public:
  virtual ~QuicHandshakeIO() = default;
  // Handshake bytes to send in CRYPTO frames at the level, in order.
  virtual void WriteHandshake(QuicLevel level, ByteView data) = 0;
  // Everything written so far may leave now.
  virtual netio::Task<Result<void>> FlushHandshake() = 0;
  // The next handshake bytes the peer sent at the level, in stream order (at least one
  // byte); an error when the connection ends first.
  virtual netio::Task<Result<Bytes>> ReadHandshake(QuicLevel level) = 0;
  // A traffic secret of the level as the key schedule made it: `read` secrets protect what
  // the peer sends, write secrets what this side sends.
  virtual Result<void> SetSecret(QuicLevel level, bool read, const SuiteInfo& suite, ByteView secret) = 0;
  // The handshake failed with this alert: close with CRYPTO_ERROR 0x100 + alert.
  virtual void SendAlert(Alert alert) = 0;
};

// The engine's own ClientHello for QUIC: TLS 1.3 alone, an empty session id, the transport
// parameters (their encoded body) as quic_transport_parameters.
Result<ClientHelloPlan> QuicClientHello(const ca::TLSConfig& config, ByteView transport_parameters,
                                        HelloOptions options = {});

// Runs the client handshake over a QUIC connection. The plan's hello must offer TLS 1.3 only,
// carry an empty session id and a quic_transport_parameters extension; the server's
// transport parameters reach the caller through hooks.on_encrypted_extensions.
netio::Task<Result<std::shared_ptr<Conn>>> QuicClient(std::shared_ptr<QuicHandshakeIO> io,
                                                      std::shared_ptr<const ca::TLSConfig> config, ClientHelloPlan plan,
                                                      ClientHooks hooks = {});

// Runs the server handshake over a QUIC connection; the config's inspect_client_hello reads
// the client's transport parameters and extra_encrypted_extensions answers with ours.
netio::Task<Result<std::shared_ptr<Conn>>> QuicServer(std::shared_ptr<QuicHandshakeIO> io,
                                                      std::shared_ptr<const ServerConfig> config);

}  // namespace zelk::tls
