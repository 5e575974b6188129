// A TLS connection after its handshake: an async stream in the kernel's shape whose reads open
// records in place and whose writes seal them in place. Made by Client() and Server().
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/common/netio/secure_layer.h"
#include "kernel/component/tls/engine/crypto.h"
#include "kernel/component/tls/engine/keyshare.h"
#include "kernel/component/tls/engine/messages.h"
#include "kernel/component/tls/engine/record.h"
#include "kernel/component/tls/engine/session.h"

namespace zelk::tls {

// What a handshake settled, as callers and verification hooks see it.
struct ConnectionState {
  uint16_t version = 0;
  bool handshake_complete = false;
  uint16_t cipher_suite = 0;
  uint16_t group = 0;  // of the key exchange
  std::string negotiated_protocol;
  std::string server_name;
  bool ech_accepted = false;             // the server took the inner ClientHello
  bool did_resume = false;               // the handshake resumed a session with its ticket
  bool early_data_accepted = false;      // and took the 0-RTT data sent under it
  std::vector<Bytes> peer_certificates;  // DER, leaf first
  // The hellos as they went over the wire (whole handshake messages).
  Bytes client_hello;
  Bytes server_hello;
  ServerHello server_hello_msg;
};

// The secrets a connection keeps after its handshake.
struct SessionSecrets {
  const SuiteInfo* suite = nullptr;
  // TLS 1.3 application traffic secrets (for key updates) and the exporter secret.
  SecretBytes read_secret;
  SecretBytes write_secret;
  SecretBytes exporter_secret;
  SecretBytes resumption_secret;  // the tickets of the connection derive their PSK from it
  // TLS 1.2: the master secret and the hello randoms, for the exporter.
  SecretBytes master_secret;
  Bytes randoms;
};

class Conn final : public netio::Conn, public netio::SecureLayer {
 public:
  Conn(std::unique_ptr<RecordLayer> layer, ConnectionState state, SessionSecrets secrets, bool client);
  ~Conn() override;

  const ConnectionState& State() const { return state_; }
  // Keying material for the label and context (RFC 5705 / RFC 8446 section 7.5).
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const;

  // A client's session from the body of a NewSessionTicket the server sent on this connection.
  Result<std::shared_ptr<ClientSession>> SessionFromTicket(ByteView body) const;

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> WaitReadable() override;
  Result<void> Close() override;
  netio::Addr LocalAddr() const override;
  netio::Addr RemoteAddr() const override;
  Result<void> SetReadDeadline(TimePoint t) override;
  Result<void> SetWriteDeadline(TimePoint t) override;
  netio::ConnPtr Upstream() const override;

  // The layer's buffers, for a layer above that continues on the raw transport.
  netio::ConnPtr RawConn() const override { return layer_->RawPtr(); }
  std::string_view LayerKind() const override { return client_ ? "tls client" : "tls server"; }
  uint16_t TLSVersion() const override { return state_.version; }
  bool HandshakeComplete() const override { return state_.handshake_complete; }
  size_t InputLen() const override { return pending_.size(); }
  size_t TakeInput(std::span<std::byte> p) override;
  size_t RawInputLen() const override { return layer_->UnprocessedLen(); }
  size_t TakeRawInput(std::span<std::byte> p) override { return layer_->TakeUnprocessed(p); }

  // TLS 1.3: sends a KeyUpdate and moves to the next write keys (from the writing task);
  // with request_peer the peer is asked to update its keys as well.
  netio::Task<Result<void>> UpdateKeys(bool request_peer);
  // Sends close_notify (awaited from the writing task) before the caller closes.
  netio::Task<Result<void>> CloseNotify();

 private:
  Result<void> HandlePostHandshake(ByteView fragment);
  // A record read after the handshake: application data becomes pending_, handshake
  // messages are handled, anything else fails.
  Result<void> Deliver(const Record& rec);
  netio::Task<Result<void>> SendKeyUpdate(bool request_peer);

  std::unique_ptr<RecordLayer> layer_;
  ConnectionState state_;
  SessionSecrets secrets_;
  bool client_;
  std::span<uint8_t> pending_;  // opened application data not yet read
  // A failure met after bytes of the same read were handed out; every later read reports it.
  std::optional<Error> failed_;
  std::atomic<bool> key_update_due_{false};
  bool read_closed_ = false;
};

}  // namespace zelk::tls
