// A QUIC connection (RFC 9000) of the kernel's own stack: its streams, RFC 9221 datagrams, the
// TLS exporter, statistics, key update and the congestion controller it uses. Dial opens a
// client connection over a packet connection the caller supplies (so obfuscation, port
// hopping or a proxy may sit beneath); the connection owns that packet connection and closes
// it when it ends.
//
// A connection is an actor on the strand of the task that dialed it: its operations, and
// those of its streams, are awaited from that strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/component/ca/tls_config.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/conn.h"
#include "kernel/component/tls/engine/session.h"
#include "kernel/transport/quic/congestion/congestion.h"
#include "kernel/transport/quic/congestion/selection.h"
#include "kernel/transport/quic/wire/header.h"

namespace zelk::quic {

class ConnectionCore;
struct StreamState;

struct Config {
  uint32_t version = wire::kVersion1;  // wire::kVersion2 speaks RFC 9369
  // Server: the versions it speaks, in the order its Version Negotiation lists them; a client
  // that offers another is sent that list. Empty: versions 1 and 2.
  std::vector<uint32_t> versions;
  // Length of the connection IDs this side chooses (0 to 20).
  size_t connection_id_length = 8;
  std::chrono::milliseconds handshake_timeout{10000};
  std::chrono::milliseconds idle_timeout{30000};
  // When nothing arrived from the peer for this long, a PING goes out, whose acknowledgment
  // keeps both ends from their idle time-outs (RFC 9000 section 10.1.2); 0 sends none.
  std::chrono::milliseconds keep_alive{0};
  // Receive windows: per stream and for the whole connection.
  uint64_t stream_window = 1 << 20;
  uint64_t connection_window = 4 << 20;
  uint64_t max_incoming_bidi_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  // Largest DATAGRAM frame accepted; 0 turns datagrams off (RFC 9221 section 3).
  uint64_t max_datagram_frame_size = 0;
  // Datagram size until path MTU probing finds more (1200 to 1452; 0 means 1280).
  size_t initial_packet_size = 1280;
  bool disable_path_mtu_discovery = false;
  // Send each datagram with a system call of its own even where the kernel could segment a
  // batch of them (UDP GSO).
  bool disable_gso = false;
  // Server: the key of its stateless reset tokens (32 bytes); empty means a random key per
  // listener. A server restarted with the same key can still reset its predecessor's
  // connections (RFC 9000 section 10.3).
  std::vector<uint8_t> stateless_reset_key;
  // Server: answer a client's first Initial with a Retry and admit it only with the Retry's
  // token, so that no handshake work is done for a forged address (RFC 9000 section 8.1.2).
  bool retry = false;
  // Client: the server's tickets are kept here, and the newest one for the server name is
  // offered on the next dial to resume the session. None when unset.
  std::shared_ptr<tls::ClientSessionCache> session_cache;
  // Client: under a ticket that allows it, send 0-RTT data and let Dial return once the
  // 0-RTT keys exist, before the handshake ends. Server: take 0-RTT data (it then issues
  // tickets that allow it).
  bool early_data = false;
  // Server: issue session tickets (early_data implies it).
  bool session_tickets = false;
  // Server: the key of its tickets (32 bytes); empty means a random key per listener. A server
  // restarted with the same key resumes its predecessor's sessions.
  std::vector<uint8_t> ticket_key;
  // Client: edits the ClientHello and the handshake's hooks before the hello goes out, for a
  // layer that proves a user inside the handshake and checks the server's answer itself. The
  // hooks it sets replace the stack's own only where the stack sets none.
  std::function<Result<void>(tls::ClientHelloPlan& plan, tls::ClientHooks& hooks)> edit_client_handshake;
};

struct Stats {
  congestion::Duration smoothed_rtt = 0, min_rtt = 0, latest_rtt = 0, rtt_variance = 0;
  uint64_t packets_sent = 0, packets_received = 0, packets_lost = 0, packets_dropped = 0;
  uint64_t bytes_sent = 0, bytes_received = 0, bytes_lost = 0;
  uint64_t congestion_window = 0, bytes_in_flight = 0;
  size_t max_datagram_size = 0;
  uint64_t key_updates = 0;
  uint64_t peer_address_changes = 0;   // a server following its client to a new address
  uint64_t connection_ids_issued = 0;  // NEW_CONNECTION_ID frames this side sent
  uint64_t peer_connection_ids = 0;    // the peer's connection IDs held, the one in use included
  uint64_t streams = 0;                // streams kept: open, or with data not yet acknowledged or read
  uint64_t segmented_sends = 0;        // system calls that sent several datagrams (UDP GSO)
  uint64_t datagrams_refused = 0;      // writes the socket refused for the moment, lost like drops on the path
  // DATAGRAM frames' payloads dropped, the oldest first, from a full queue: those waiting to
  // be sent, and those received and not yet taken.
  uint64_t unreliable_dropped_out = 0, unreliable_dropped_in = 0;
  uint64_t zero_rtt_packets_sent = 0, zero_rtt_packets_received = 0;
  uint64_t zero_rtt_packets_refused = 0;  // sent and refused by the server: their data went again at 1-RTT
};

class Stream {
 public:
  Stream(std::shared_ptr<ConnectionCore> core, std::shared_ptr<StreamState> state);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint64_t Id() const;
  // Bytes in order; ErrEOF() after the peer's FIN; an error after a reset or the connection's end.
  netio::Task<Result<size_t>> Read(std::span<std::byte> p);
  // Queues all of p, waiting while the stream's send buffer is full.
  netio::Task<Result<void>> Write(std::span<const std::byte> p);
  // Sends FIN after what was written.
  Result<void> CloseWrite();
  // RESET_STREAM (stop writing) and STOP_SENDING (stop reading) with an application code.
  void CancelWrite(uint64_t code);
  void CancelRead(uint64_t code);

 private:
  std::shared_ptr<ConnectionCore> core_;
  std::shared_ptr<StreamState> state_;
};

// congestion::SetCongestionController chooses a controller by name for a connection.
class Connection final : public congestion::CongestionControlledConnection {
 public:
  explicit Connection(std::shared_ptr<ConnectionCore> core);
  // Closes with application error 0 when still open.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits for the peer's stream credit.
  netio::Task<Result<std::shared_ptr<Stream>>> OpenStream(bool bidirectional = true);
  netio::Task<Result<std::shared_ptr<Stream>>> AcceptStream(bool bidirectional = true);

  // One RFC 9221 datagram; fails when the peer takes none, or with ErrDatagramTooLarge when
  // it does not fit one packet.
  Result<void> SendDatagram(std::span<const std::byte> p);
  // The largest datagram payload SendDatagram takes now: what fits one packet of the path's
  // current size (it grows as path MTU probing succeeds) and the peer's frame limit; 0 when
  // the peer takes no datagrams or the connection ended.
  size_t MaxDatagramPayload() const;
  netio::Task<Result<std::vector<uint8_t>>> ReceiveDatagram();

  // After the handshake; an early connection waits for it with HandshakeComplete first.
  Result<std::vector<uint8_t>> ExportKeyingMaterial(std::string_view label, std::span<const uint8_t> context,
                                                    size_t length) const;
  // What the handshake settled (an empty state until it completed).
  const tls::ConnectionState& TlsState() const;
  // Waits until the handshake completed; its error when it failed.
  netio::Task<Result<void>> HandshakeComplete();
  Stats GetStats() const;
  // The configured initial packet size, kept within 1200..1452 (1280 when left 0).
  congestion::ByteCount InitialPacketSize() const override;
  // Replaces the congestion controller; the connection calls only it from then on.
  void SetCongestionController(std::unique_ptr<congestion::CongestionController> controller);
  void SetCongestionControl(std::unique_ptr<congestion::CongestionController> controller) override {
    SetCongestionController(std::move(controller));
  }
  // Moves to the next 1-RTT key generation (RFC 9001 section 6).
  Result<void> UpdateKeys();
  // Sends CONNECTION_CLOSE with an application error code and closes the packet connection.
  Result<void> CloseWithError(uint64_t code, std::string reason);
  // Why the connection ended (nullopt while it is open).
  std::optional<Error> CloseReason() const;
  netio::Addr RemoteAddr() const;
  netio::Addr LocalAddr() const;

 private:
  std::shared_ptr<ConnectionCore> core_;
};

// "quic: datagram too large: the path takes N bytes", N the largest payload at that moment.
Error ErrDatagramTooLarge(size_t largest);
bool IsDatagramTooLarge(const Error& e);

// "quic: the server does not speak version V": the server's Version Negotiation packet did
// not list the version the client dialled with.
Error ErrVersionRefused(uint32_t version);
bool IsVersionRefused(const Error& e);

// A client connection to `remote` over `pc`, returned after the handshake, or with
// Config::early_data under a ticket that allows 0-RTT as soon as the 0-RTT keys exist: its
// streams and datagrams then start in 0-RTT packets, within the limits the server announced
// on the ticket's connection. The TLS configuration's server name and ALPN list are those of
// the handshake.
netio::Task<Result<std::shared_ptr<Connection>>> Dial(netio::PacketConnPtr pc, netio::Addr remote,
                                                      std::shared_ptr<const ca::TLSConfig> tls, Config config = {});

}  // namespace zelk::quic
