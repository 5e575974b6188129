// The engine's TLS 1.3 server: a certificate and key, ALPN selection, and a hook that sees the
// ClientHello before anything is answered (for servers that authenticate or divert a client
// by its hello). A caller may also read the ClientHello itself (ReadClientHello), decide, and
// then either relay the bytes elsewhere or hand the hello to Server().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/certificate.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/engine/keyshare.h"
#include "kernel/component/tls/engine/messages.h"

namespace zelk::tls {

struct ServerConfig {
  ca::CertificatePtr certificate;
  // In preference order; when both sides have a list and share no protocol the handshake is
  // refused with no_application_protocol.
  std::vector<std::string> alpn;
  std::vector<uint16_t> cipher_suites;  // TLS 1.3 suites in preference order; empty: default
  std::vector<uint16_t> groups;         // preference order; empty: X25519, P-256, P-384
  // Answers X25519MLKEM768 shares when set (the group is then preferred).
  KemEncapsulate mlkem768_encapsulate;
  // Schemes the server may sign with when the client offers none that fits its key (a
  // REALITY server's Ed25519 key, which browser hellos do not offer).
  std::vector<uint16_t> extra_signature_schemes;
  // Runs on the ClientHello before any answer; an error refuses the client.
  std::function<Result<void>(const ClientHello& hello, ByteView message)> inspect_client_hello;
  // Edits the ServerHello (not a retry request) before it is sent and hashed (ECH: the
  // acceptance confirmation in its random). `md` is the chosen suite's hash.
  std::function<Result<void>(const ClientHello& hello, ByteView message, ServerHello& sh, const EVP_MD* md)>
      edit_server_hello;
  // Further EncryptedExtensions for the hello (ECH: retry configurations).
  std::function<Extensions(const ClientHello& hello)> extra_encrypted_extensions;
  // Session tickets: one is issued after each handshake and taken back as a pre-shared key
  // (RFC 8446 section 4.6.1). None when unset.
  std::shared_ptr<TicketKeys> tickets;
  // Over QUIC: the 0-RTT data a resumed client may send (kQuicEarlyData takes it, 0 refuses).
  uint32_t max_early_data = 0;
  // The protocol's data each ticket keeps, and its check of that data before early data is
  // taken under the ticket (QUIC: the limits the 0-RTT data was sent under must still hold).
  Bytes ticket_app_data;
  std::function<bool(ByteView app_data)> accept_early_data;
};

struct ReceivedClientHello {
  Bytes wire;     // the records exactly as read, for relaying them elsewhere
  Bytes message;  // the handshake message
  ClientHello hello;
};

// Reads the first ClientHello (it may span records) and nothing beyond it.
netio::Task<Result<ReceivedClientHello>> ReadClientHello(netio::Conn& raw);

// Runs the server handshake over raw, reading the ClientHello unless one is given.
netio::Task<Result<std::shared_ptr<Conn>>> Server(netio::ConnPtr raw, std::shared_ptr<const ServerConfig> config,
                                                  std::optional<ReceivedClientHello> first = std::nullopt);

}  // namespace zelk::tls
