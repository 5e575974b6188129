// tls1.2_ticket_auth: the connection opens like a TLS 1.2 session resumption. The ClientHello's
// random and session id authenticate the client (an HMAC under the key and a per-proxy client
// id), the server's reply is checked by the same HMAC, the client answers with
// ChangeCipherSpec and a short handshake record, and the stream then travels in
// application-data records. There is no real key exchange or encryption.
#pragma once

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/ssr/obfs/obfs.h"
#include "kernel/transport/ssr/obfs/send_queue.h"

namespace zelk::ssr::obfs {

inline constexpr size_t kTLS12ClientIDSize = 32;
inline constexpr size_t kTLS12MinReply = 76;

class TLS12Ticket final : public Obfs {
 public:
  explicit TLS12Ticket(Base base);
  netio::ConnPtr StreamConn(netio::ConnPtr c) const override;

  // The first 10 bytes of HMAC-SHA1 under key followed by the client id.
  std::vector<std::byte> HmacSHA1(std::span<const std::byte> data) const;
  // Time, 18 random bytes and their HMAC: the ClientHello's random.
  void PackAuthData(std::vector<std::byte>& out) const;
  std::string GetHost() const;
  std::vector<std::byte> ClientHello() const;
  std::span<const std::byte> client_id() const { return client_id_; }

 private:
  Base base_;
  std::vector<std::byte> client_id_;
};

// The first 10 bytes of HMAC-SHA1 under key followed by the client id.
std::vector<std::byte> TicketMac(std::span<const std::byte> key, std::span<const std::byte> client_id,
                                 std::span<const std::byte> data);

// Application-data records of b: pieces of 100 to 4195 bytes while more than 2048 remain, then
// one record of the rest.
void PackData(std::vector<std::byte>& out, std::span<const std::byte> b);

// Moves the payloads of the whole records at the front of under into decoded, while at least
// min_left bytes are buffered; "tls1.2_ticket_auth incorrect magic number" (under emptied)
// for a record that is not application data.
Result<void> TakeRecords(std::vector<std::byte>& under, std::vector<std::byte>& decoded, size_t min_left);

class TLS12TicketConn final : public net::WrappedConn {
 public:
  TLS12TicketConn(netio::ConnPtr c, std::shared_ptr<const TLS12Ticket> obfs)
      : WrappedConn(std::move(c)), obfs_(std::move(obfs)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  bool NeedHandshake() const override;

 private:
  // The reply checked: ChangeCipherSpec, the finishing record and the held records are queued;
  // true when the caller must drain them.
  bool QueueFinish();
  Result<void> CheckReply(std::span<const std::byte> reply) const;

  std::shared_ptr<const TLS12Ticket> obfs_;
  mutable SendQueue send_;  // its mutex guards handshake_status_ and send_buf_
  int handshake_status_ = 0;
  std::vector<std::byte> send_buf_;
  // Reader only.
  std::vector<std::byte> decoded_;
  size_t decoded_off_ = 0;
  std::vector<std::byte> under_decoded_;
};

}  // namespace zelk::ssr::obfs
