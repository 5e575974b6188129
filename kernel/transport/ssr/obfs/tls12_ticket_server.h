// The server side of tls1.2_ticket_auth, for our own servers and tests: it checks the
// ClientHello's HMAC, answers with a ServerHello that the client can check, takes the client's
// finishing records, and then reads and writes application-data records.
#pragma once

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/ssr/obfs/obfs.h"

namespace zelk::ssr::obfs {

class TLS12TicketServerConn final : public net::WrappedConn {
 public:
  TLS12TicketServerConn(netio::ConnPtr c, std::vector<std::byte> key)
      : WrappedConn(std::move(c)), key_(std::move(key)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  // Takes what the buffered bytes complete of the handshake; true when it is done.
  netio::Task<Result<bool>> Handshake();

  std::vector<std::byte> key_;
  std::vector<std::byte> client_id_;
  int stage_ = 0;  // 0: hello awaited, 1: finishing records awaited, 2: records
  std::vector<std::byte> under_decoded_;
  std::vector<std::byte> decoded_;
  size_t decoded_off_ = 0;
};

}  // namespace zelk::ssr::obfs
