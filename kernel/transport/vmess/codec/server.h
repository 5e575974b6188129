// The server side of the codec: it authenticates a request (AEAD, or legacy when allowed),
// then reads the request body and writes the response. The VMess inbound serves clients with
// it; tests, fuzzing and benchmarks use it as the peer of the client.
#pragma once

#include <functional>
#include <mutex>
#include <unordered_set>

#include "kernel/transport/vmess/codec/client.h"

namespace zelk::vmess::codec {

class ServerConn final : public net::WrappedConn {
 public:
  ServerConn(netio::ConnPtr conn, RequestHeader h, bool aead, BodyReader reader, size_t user = 0);
  const RequestHeader& Header() const { return header_; }
  bool AEAD() const { return aead_; }
  // The position of the user whose key opened the request, in the server's list.
  size_t UserIndex() const { return user_; }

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
  size_t user_;
};

// The datagrams of a UDP request: one per chunk, all to and from the request's destination.
class ServerPacketConn final : public StreamPacketConn {
 public:
  explicit ServerPacketConn(std::shared_ptr<ServerConn> conn)
      : StreamPacketConn(conn), conn_(std::move(conn)), raddr_(conn_->Header().dst) {
    raddr_.network = "udp";
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  netio::Task<Result<Datagram>> WaitReadFrom() override;

 private:
  std::shared_ptr<ServerConn> conn_;
  netio::Addr raddr_;
};

// The AEAD auth ids seen in the last two windows: a request is valid for kTimeWindow seconds
// either side of the server's clock, so an id remembered for twice that cannot be replayed.
class AuthIDFilter {
 public:
  // False when the id was seen before; remembers it otherwise.
  bool Check(const std::array<std::byte, kAuthIDSize>& id, int64_t now);

 private:
  struct Hash {
    size_t operator()(const std::array<std::byte, kAuthIDSize>& id) const;
  };
  std::mutex mu_;
  int64_t rotated_ = 0;
  std::unordered_set<std::array<std::byte, kAuthIDSize>, Hash> current_, previous_;
};

class Server {
 public:
  Server(std::vector<User> users, bool allow_legacy, std::function<int64_t()> now = {});
  // Reads the request header; "vmess: invalid user" when no user's key opens it, "vmess:
  // replayed request" for an AEAD header seen before.
  netio::Task<Result<std::shared_ptr<ServerConn>>> Accept(netio::ConnPtr conn) const;

 private:
  std::vector<User> users_;
  bool allow_legacy_;
  std::function<int64_t()> now_;
  std::shared_ptr<AuthIDFilter> replays_ = std::make_shared<AuthIDFilter>();
};

}  // namespace zelk::vmess::codec
