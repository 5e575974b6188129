// ECH handshakes over the engine: a client that sends its hello sealed inside an outer one and
// learns from the ServerHello whether the server took the inner hello, and a server that opens
// sealed hellos with its current ECH keys, confirms what it accepted and offers its
// configurations to clients it could not serve.
#pragma once

#include <memory>
#include <string_view>

#include "kernel/common/context/context.h"
#include "kernel/component/ech/config.h"
#include "kernel/component/ech/handshake/hello.h"
#include "kernel/component/ech/keys_source.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"

namespace zelk::ech::handshake {

// The standard client configuration with the version bounds that ClientHandle raises (its
// ECH list is the base configuration's EncryptedClientHelloConfigList).
struct ClientConfig : ca::TLSConfig {
  uint16_t MinVersion = 0;  // 0: unset
  uint16_t MaxVersion = 0;
};

// ClientHandle of the standard configuration (see ClientHandleOn).
inline Task<Result<>> ClientHandle(ConfigPtr config, Context ctx, ClientConfig* tls) {
  return ClientHandleOn(std::move(config), std::move(ctx), tls);
}

// The handshake with the configuration's ECH list (a plain handshake when it is empty) from the
// engine's standard hello. When the server did not accept the inner hello the outer handshake
// is still checked against the configuration's public name, then the connection is closed and
// the call fails with "tls: server rejected ECH"; retry_configs (when given) receives the
// configurations the server offered. The engine refuses an accepted inner hello after a
// HelloRetryRequest.
netio::Task<Result<std::shared_ptr<tls::Conn>>> Client(netio::ConnPtr raw, std::shared_ptr<const ClientConfig> config,
                                                       std::shared_ptr<tls::Bytes> retry_configs = nullptr);

// What one client handshake learns of ECH.
struct ClientECHState {
  SealedClientHello sealed;
  bool accepted = false;  // the server went on with the inner hello
  tls::Bytes retry_configs;
};

// Seals plan.hello, the hello the client means, to the list and installs ECH's steps: the
// acceptance check of the ServerHello, the retry configurations of the EncryptedExtensions, and
// the certificate check against the inner name when accepted (then config's VerifyConnection),
// else against the public name the outer hello showed.
Result<std::shared_ptr<ClientECHState>> PrepareClient(std::span<const uint8_t> config_list,
                                                      std::shared_ptr<const ca::TLSConfig> config,
                                                      tls::ClientHelloPlan& plan, tls::ClientHooks& hooks);

// After a handshake prepared so: a connection whose server did not take the inner hello is
// closed and fails with "tls: server rejected ECH" (retry_configs, when given, receives the
// configurations the server offered).
Result<std::shared_ptr<tls::Conn>> FinishClient(Result<std::shared_ptr<tls::Conn>> conn, const ClientECHState& state,
                                                std::shared_ptr<tls::Bytes> retry_configs = nullptr);

// The server's settings with its ECH keys source (none: no ECH).
struct ServerSettings {
  std::shared_ptr<const tls::ServerConfig> tls;
  ECHKeysSource ech_keys;
};

// Installs the keys of an `ech-key` text (nothing for an empty text); errors as NewECHKeysSource.
Result<> LoadECHKey(std::string_view text, ServerSettings& settings);

// Serves one connection: an ECH hello that the current keys open goes on as its inner hello,
// anything else as sent, with the keys' configurations offered when it carried ECH.
netio::Task<Result<std::shared_ptr<tls::Conn>>> Server(netio::ConnPtr raw, ServerSettings settings);

}  // namespace zelk::ech::handshake
