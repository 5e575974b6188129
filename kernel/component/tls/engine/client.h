// The engine's TLS client. It sends a ClientHello prepared by the caller exactly as laid out
// (extension order, GREASE, session id, random, key shares with caller-chosen private keys)
// and continues the handshake from it: TLS 1.3, or TLS 1.2 with an ECDHE-AEAD suite when the
// server picks it. Certificates are verified by the kernel's verifier (ca::VerifyPeerChain)
// unless a hook replaces that step.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/engine/keyshare.h"
#include "kernel/component/tls/engine/messages.h"

namespace zelk::tls {

struct ClientHelloPlan {
  // Sent as laid out. Its key_share extension must list the Public() bytes of `shares`.
  ClientHello hello;
  // The private halves of the offered key shares.
  std::vector<std::unique_ptr<KeyShare>> shares;
  // Runs on the marshalled ClientHello message before it is sent; it may rewrite the session
  // id in place (session_id is a view into message), e.g. to seal a value that covers the rest
  // of the hello.
  std::function<Result<void>(std::span<uint8_t> message, std::span<uint8_t> session_id)> seal_session_id;
  // Runs on the marshalled ClientHello message after seal_session_id, while a PSK's binder is
  // still zero (it is computed afterwards, over what this leaves); it may rewrite the random in
  // place, e.g. to seal a proof that covers the rest of the hello.
  std::function<Result<void>(std::span<uint8_t> message)> seal_hello;
  // Makes the share for the group a HelloRetryRequest asks for (a fresh ECDHE share when unset).
  std::function<Result<std::unique_ptr<KeyShare>>(uint16_t group)> retry_share;
  // Encrypted ClientHello: the inner hello message (sent encrypted inside `hello`), and the
  // check of the ServerHello that tells whether the server took it. When it did, the
  // handshake goes on with the inner hello in the transcript (the key shares stay those of
  // `shares`, which both hellos carry). Not combined with a HelloRetryRequest.
  Bytes inner_hello;
  std::function<Result<bool>(const ServerHello& sh, ByteView server_hello_message)> inner_accepted;
  // A session to resume (TLS 1.3, not with ECH): its ticket is offered as a pre-shared key.
  // With early_data, over QUIC and when the ticket allows it, the 0-RTT write secret follows
  // the hello; the EncryptedExtensions tell whether the server took the early data.
  ClientSessionPtr resume;
  bool early_data = false;
};

struct HelloOptions {
  bool tls12 = true;                    // also offer TLS 1.2 ECDHE-AEAD suites
  std::vector<uint16_t> cipher_suites;  // empty: the engine's default order
  std::vector<uint16_t> groups;         // empty: X25519, P-256, P-384
  std::vector<uint16_t> share_groups;   // groups sent a key share; empty: the first group
};

// The engine's own ClientHello for the configuration (server name, ALPN) with fresh keys.
Result<ClientHelloPlan> StandardClientHello(const ca::TLSConfig& config, const HelloOptions& options = {});

struct ClientHooks {
  // Runs once the ServerHello was read, before any key is derived from it.
  std::function<Result<void>(const ConnectionState& state)> on_server_hello;
  // Replaces the ordinary check of the server's certificates (the signature over the
  // handshake is still checked with the leaf's key).
  std::function<Result<void>(ca::PeerChain chain, const ConnectionState& state)> verify_certificate;
  // TLS 1.3: sees the EncryptedExtensions (ECH: the retry configurations of a rejection).
  std::function<Result<void>(const Extensions& extensions)> on_encrypted_extensions;
  // Signature schemes a TLS 1.3 CertificateVerify may use besides the offered ones (a REALITY
  // server signs with Ed25519, which browser hellos do not offer).
  std::vector<uint16_t> extra_signature_schemes;
};

// Runs the client handshake over raw; on success the connection carries application data.
// A failed handshake sends the fitting alert and returns the error; raw stays open.
netio::Task<Result<std::shared_ptr<Conn>>> Client(netio::ConnPtr raw, std::shared_ptr<const ca::TLSConfig> config,
                                                  ClientHelloPlan plan, ClientHooks hooks = {});

}  // namespace zelk::tls
