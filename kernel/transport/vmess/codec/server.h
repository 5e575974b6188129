// The server side of the codec, for tests, fuzzing and benchmarks: it authenticates a request
// (AEAD, or legacy when allowed), then reads the request body and writes the response.
#pragma once

#include <functional>

#include "kernel/transport/vmess/codec/client.h"

namespace zelk::vmess::codec {

class ServerConn final : public net::WrappedConn {
 public:
  ServerConn(netio::ConnPtr conn, RequestHeader h, bool aead, BodyReader reader);
  const RequestHeader& Header() const { return header_; }
  bool AEAD() const { return aead_; }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return reader_.Read(p); }
  // The response header goes out with the first write.
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;
  netio::Task<Result<buf::Buffer>> ReadChunk() { return reader_.ReadChunkBuffer(); }
  netio::Task<Result<void>> WriteChunk(std::span<const std::byte> p);
  netio::Task<Result<void>> WriteEnd();

 private:
  std::vector<std::byte> ResponseHeader();

  RequestHeader header_;
  bool aead_;
  BodyReader reader_;
  BodyWriter writer_;
  bool responded_ = false;
};

class Server {
 public:
  Server(std::vector<User> users, bool allow_legacy, std::function<int64_t()> now = {});
  // Reads the request header; "vmess: invalid user" when no user's key opens it.
  netio::Task<Result<std::shared_ptr<ServerConn>>> Accept(netio::ConnPtr conn) const;

 private:
  std::vector<User> users_;
  bool allow_legacy_;
  std::function<int64_t()> now_;
};

}  // namespace zelk::vmess::codec
