// The 2022 stream. Client: salt, identity headers, the sealed fixed header (type 0, timestamp,
// length of the variable header) and the sealed variable header (destination, padding,
// initial payload), then AEAD chunks of up to 65,535 bytes. Server: salt, the sealed fixed
// header (type 1, timestamp, the request's salt, length of the first chunk), the first
// chunk, then chunks. Both ends check the type and the timestamp; the server also refuses a
// salt it has seen, the client a response that does not echo its salt.
//
// Through the Conn interface both ends look like the other AEAD streams: a client's first
// write starts with the SOCKS address of the destination, a server's first read returns it
// in front of the initial payload.
#pragma once

#include <array>
#include <memory>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/shadowsocks/shadow2022/method.h"
#include "kernel/transport/shadowsocks/shadowaead/stream.h"

namespace zelk::shadow2022 {

class Conn final : public net::WrappedConn {
 public:
  Conn(netio::ConnPtr conn, MethodPtr method, bool server)
      : WrappedConn(std::move(conn)), method_(std::move(method)), server_(server) {}

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<void>> ReadBuffer(buf::Buffer& b) override;
  netio::Task<Result<void>> WriteBuffer(buf::Buffer b) override;

  // A client waits for its first write, which carries the request header.
  bool NeedHandshake() const override { return !server_ && w_ == nullptr; }

  static constexpr size_t FrontHeadroom() { return shadowaead::kFrontHeadroom; }
  static constexpr size_t RearHeadroom() { return shadowaead::kRearHeadroom; }

 private:
  netio::Task<Result<void>> InitReader();
  netio::Task<Result<void>> ReadRequestHeader(std::span<const std::byte> salt);
  netio::Task<Result<void>> ReadResponseHeader(std::span<const std::byte> salt);
  netio::Task<Result<size_t>> WriteRequest(std::span<const std::byte> p);
  netio::Task<Result<size_t>> WriteResponse(std::span<const std::byte> p);
  size_t DrainPending(std::span<std::byte> p);

  MethodPtr method_;
  bool server_;
  std::unique_ptr<shadowaead::Reader> r_;
  std::unique_ptr<shadowaead::Writer> w_;
  // The request's salt: the client's own, or the one the server read.
  std::array<std::byte, 32> request_salt_{};
  bool have_request_salt_ = false;
  // Header bytes for the reader (the server's address and initial payload, the client's
  // first chunk) not handed out yet.
  shadowaead::PooledRegion pending_;
  size_t pending_off_ = 0, pending_len_ = 0;
};

std::shared_ptr<Conn> NewClientConn(netio::ConnPtr conn, MethodPtr method);
std::shared_ptr<Conn> NewServerConn(netio::ConnPtr conn, MethodPtr method);

}  // namespace zelk::shadow2022
