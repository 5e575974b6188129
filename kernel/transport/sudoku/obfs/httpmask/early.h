// The hooks by which the HTTP tunnel carries the Sudoku handshake in its first exchange
// without knowing the protocol: the client hands an opaque payload and what to do with the
// answer; the server hands a preparation step. A server-side tunnel connection whose
// handshake is already done says so by offering the client's user hash.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/common/netio/conn.h"

namespace zelk::sudoku::httpmask {

using WrapConnFunc = std::function<Result<netio::ConnPtr>(netio::ConnPtr)>;
using UpgradeFunc = std::function<netio::Task<Result<netio::ConnPtr>>(netio::ConnPtr)>;

// One per tunnel dial. Any operation may be absent.
struct ClientEarlyHandshake {
  std::vector<std::byte> RequestPayload;
  std::function<netio::Task<Result<void>>(std::vector<std::byte>)> HandleResponse;
  std::function<bool()> Ready;  // absent: ready
  WrapConnFunc WrapConn;
};

struct PreparedServerEarlyHandshake {
  std::vector<std::byte> ResponsePayload;
  WrapConnFunc WrapConn;
  std::string UserHash;  // 16 lower-case hex digits
};

struct TunnelServerEarlyHandshake {
  std::function<netio::Task<Result<PreparedServerEarlyHandshake>>(std::vector<std::byte>)> Prepare;
};

// The ready early handshake's wrap, else the upgrade (the full handshake inside the tunnel),
// else the connection as it is. A wrap that returns no connection means the connection itself.
netio::Task<Result<netio::ConnPtr>> applyEarlyHandshakeOrUpgrade(netio::ConnPtr conn, const ClientEarlyHandshake* early,
                                                                 UpgradeFunc upgrade);

// A tunnel connection whose Sudoku handshake ran in the first exchange.
class EarlyHandshakeConn final : public net::WrappedConn {
 public:
  EarlyHandshakeConn(netio::ConnPtr conn, std::string userHash)
      : WrappedConn(std::move(conn)), user_hash_(std::move(userHash)) {}
  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override { return conn_->Read(p); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override { return conn_->Write(p); }
  // Half close where the inner connection has one; otherwise nothing, and the connection stays open.
  Result<void> CloseWrite() override { return conn_->SupportsCloseWrite() ? conn_->CloseWrite() : Result<void>{}; }
  bool SupportsCloseWrite() const override { return true; }
  const std::string& UserHash() const { return user_hash_; }

 private:
  std::string user_hash_;
};

netio::ConnPtr wrapEarlyHandshakeConn(netio::ConnPtr conn, std::string userHash);
// The user hash of a connection whose handshake is already done; none for any other.
std::optional<std::string> EarlyHandshakeUserHash(const netio::ConnPtr& conn);

}  // namespace zelk::sudoku::httpmask
