// The fingerprinting TLS client: a connection whose ClientHello imitates a browser profile.
// UClient makes it, BuildHandshakeState builds the hello (editable through HandshakeState and
// built again after edits), Handshake runs the engine's handshake from that hello.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/hello_builder.h"
#include "kernel/component/tls/profile.h"

namespace zelk::tlsclient {

// The fingerprinting client's configuration is the kernel's client configuration; UConfig
// gives a new record with every field of the argument (its verification step included).
using UConfigPtr = std::shared_ptr<ca::TLSConfig>;
UConfigPtr UConfig(const ca::TLSConfig& config);

class UConn {
 public:
  UConn(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config, Profile profile);

  // Builds the ClientHello from the profile the first time, and marshals the edited one
  // again on later calls.
  Result<void> BuildHandshakeState();
  // The built hello; null before BuildHandshakeState.
  HelloState* HandshakeState() { return state_ ? &*state_ : nullptr; }
  const Profile& GetProfile() const { return profile_; }
  const netio::ConnPtr& Raw() const { return raw_; }

  // Runs the handshake under the context (its end closes the raw connection). The hooks and
  // the session-id step reach the engine unchanged. The hello is built first when needed.
  // With an ECHConfigList in the configuration the built hello goes sealed inside an outer
  // one (ECH then owns the certificate and EncryptedExtensions hooks).
  netio::Task<Result<std::shared_ptr<tls::Conn>>> Handshake(
      Context ctx, tls::ClientHooks hooks = {},
      std::function<Result<void>(std::span<uint8_t> message, std::span<uint8_t> session_id)> sealSessionID = {});

 private:
  netio::ConnPtr raw_;
  std::shared_ptr<const ca::TLSConfig> config_;
  Profile profile_;
  std::optional<HelloState> state_;
};

std::unique_ptr<UConn> UClient(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config, Profile profile);

// The engine's ordinary handshake, without imitation.
netio::Task<Result<std::shared_ptr<tls::Conn>>> Client(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config);

// The two edits of a built hello that transports ask for; each builds the state first and
// again afterwards.
Result<void> BuildWebsocketHandshakeState(UConn& conn);
Result<void> BuildRemovedX25519MLKEM768HandshakeState(UConn& conn);

// A connection's TLS state in the kernel's standard form.
struct ConnectionState {
  uint16_t Version = 0;
  bool HandshakeComplete = false;
  bool DidResume = false;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;
  bool NegotiatedProtocolIsMutual = false;
  std::string ServerName;
  std::vector<std::vector<uint8_t>> PeerCertificates;  // DER, leaf first
  std::vector<std::vector<std::vector<uint8_t>>> VerifiedChains;
  std::vector<std::vector<uint8_t>> SignedCertificateTimestamps;
  std::vector<uint8_t> OCSPResponse;
  bool ECHAccepted = false;
  std::function<Result<std::vector<uint8_t>>(std::string_view label, std::span<const uint8_t> context, size_t length)>
      ExportKeyingMaterial;
};

// Offered by TLS connections that report the standard state themselves.
class StateReporter {
 public:
  virtual ~StateReporter() = default;
  virtual ConnectionState TLSConnectionState() const = 0;
};

// The standard state of a standard or fingerprinting TLS connection; empty for anything
// else, or no connection.
ConnectionState GetTLSConnectionState(const netio::ConnPtr& conn);

}  // namespace zelk::tlsclient
