// simple-obfs TLS camouflage: the stream starts like a TLS 1.2 handshake (the client's first
// bytes ride in the session ticket of a client hello, the server's behind a server hello and a
// ChangeCipherSpec record), then every piece travels as an application-data record. Nothing is
// encrypted or checked: the layer above (Shadowsocks, Snell) protects the bytes.
#pragma once

#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"

namespace zelk::obfs {

inline constexpr size_t kMaxTLSPiece = 16 * 1024;

// The client hello around the first piece (217 + piece + host bytes).
std::vector<std::byte> MakeClientHelloMsg(std::span<const std::byte> data, std::string_view server);
// The server hello, ChangeCipherSpec and the record head around the first piece (107 + piece).
std::vector<std::byte> MakeServerHello(std::span<const std::byte> data);

// Record reading shared by both sides: skips the fixed bytes in front of the next length and
// hands out the record's bytes, also across reads with small buffers.
class TLSRecordConn : public net::WrappedConn {
 public:
  using WrappedConn::WrappedConn;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 protected:
  // One piece: the hello around it while `first` is set (cleared whatever the write gave),
  // an application-data record afterwards.
  netio::Task<Result<size_t>> WritePiece(std::span<const std::byte> piece, bool& first);
  virtual std::vector<std::byte> Hello(std::span<const std::byte> piece) = 0;
  virtual bool& FirstWrite() = 0;
  // Skips `skip` bytes, reads a record length and as much of the record as fits.
  netio::Task<Result<size_t>> ReadRecord(std::span<std::byte> p, size_t skip);
  netio::Task<Result<size_t>> ReadRemain(std::span<std::byte> p);
  netio::Task<Result<void>> Discard(size_t n);

  size_t remain_ = 0;
};

class TLSObfs final : public TLSRecordConn {
 public:
  TLSObfs(netio::ConnPtr conn, std::string server) : TLSRecordConn(std::move(conn)), server_(std::move(server)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  bool NeedHandshake() const override { return first_request_; }

 private:
  std::vector<std::byte> Hello(std::span<const std::byte> piece) override { return MakeClientHelloMsg(piece, server_); }
  bool& FirstWrite() override { return first_request_; }

  std::string server_;
  bool first_request_ = true;
  bool first_response_ = true;
};

class TLSObfsServer final : public TLSRecordConn {
 public:
  using TLSRecordConn::TLSRecordConn;
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;

 private:
  std::vector<std::byte> Hello(std::span<const std::byte> piece) override { return MakeServerHello(piece); }
  bool& FirstWrite() override { return first_response_; }
  // The rest of the client hello behind the ticket: the server name and five fixed extensions.
  netio::Task<Result<void>> SkipOtherExts();

  bool first_request_ = true;
  bool session_ticket_done_ = false;
  bool first_response_ = true;
};

std::shared_ptr<TLSObfs> NewTLSObfs(netio::ConnPtr conn, std::string server);
std::shared_ptr<TLSObfsServer> NewTLSObfsServer(netio::ConnPtr conn);

}  // namespace zelk::obfs
