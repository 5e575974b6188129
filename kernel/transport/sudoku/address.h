// The target address form of the Sudoku protocol (type 0x01 IPv4, 0x03 name, 0x04 IPv6, then
// the body and a big-endian port) and its UDP-over-TCP frames:
//   address length (2) | payload length (2) | address | payload
// which follow one another on a connection that announced KIPTypeStartUoT.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"

namespace zelk::sudoku {

Result<std::vector<std::byte>> EncodeAddress(std::string_view hostPort);
netio::Task<Result<std::string>> DecodeAddress(netio::Conn* r);
// The same from bytes in memory; the count of bytes the address took.
Result<std::pair<std::string, size_t>> DecodeAddressBytes(std::span<const std::byte> b);

netio::Task<Result<void>> WriteDatagram(netio::Conn* w, std::string address, std::span<const std::byte> payload);
struct Datagram {
  std::string address;
  std::vector<std::byte> payload;
};
netio::Task<Result<Datagram>> ReadDatagram(netio::Conn* r);

// The client's packet connection over a UDP-over-TCP session. Any number of writers; one
// reader at a time.
class UoTPacketConn final : public netio::PacketConn {
 public:
  explicit UoTPacketConn(netio::ConnPtr conn) : conn_(std::move(conn)) {}
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  netio::ConnPtr conn_;
  AsyncMutex write_mu_;
};

inline std::shared_ptr<UoTPacketConn> NewUoTPacketConn(netio::ConnPtr c) {
  return std::make_shared<UoTPacketConn>(std::move(c));
}

}  // namespace zelk::sudoku
