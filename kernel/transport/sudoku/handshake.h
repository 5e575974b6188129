// The Sudoku handshake. The client (optionally behind a disguise header) sends, in the grid
// encoding of its table and in records under the pre-shared keys, a hello with its clock, user
// hash, a fresh nonce and an ephemeral X25519 key; the server answers with the nonce and its
// own key, and both switch the record layer to the session keys. The client then sends one
// session message (open TCP with a target, start multiplexing, start UDP over TCP).
//
// The server never answers input that is not a valid client's: every check comes before its
// first write, and a failure comes back with every byte consumed so far, for the caller to
// hand the connection to a fallback server as if nothing had read it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/sudoku/config.h"
#include "kernel/transport/sudoku/crypto/record.h"
#include "kernel/transport/sudoku/kip.h"

namespace zelk::sudoku {

// Runs the client side over a raw connection; the encrypted connection. The caller owns the
// raw connection until the hello goes out; after that a failure closes it.
netio::Task<Result<std::shared_ptr<RecordConn>>> ClientHandshake(netio::ConnPtr raw, const ProtocolConfig* cfg);

struct HandshakeMeta {
  std::string UserHash;  // 16 lowercase hex digits
};

struct ServerHandshakeResult {
  netio::ConnPtr conn;
  HandshakeMeta meta;
};

// A failed server handshake. A suspicious one carries the raw connection and the bytes it
// consumed, in order, for a fallback.
struct HandshakeFailure {
  Error err;
  bool suspicious = false;
  netio::ConnPtr conn;
  std::vector<std::byte> consumed;
  const std::string& Message() const { return err.Message(); }
};

netio::Task<std::expected<ServerHandshakeResult, HandshakeFailure>> ServerHandshake(netio::ConnPtr raw,
                                                                                    const ProtocolConfig* cfg);

enum class SessionType { TCP = 0, UoT = 1, Multiplex = 2 };

struct ServerSession {
  netio::ConnPtr Conn;
  SessionType Type = SessionType::TCP;
  std::string Target;
  std::string UserHash;
};

netio::Task<Result<ServerSession>> ReadServerSession(netio::ConnPtr conn, const HandshakeMeta* meta);

// The client's table: the only candidate, or one picked at random whose hint is then sent.
struct PickedTable {
  TablePtr table;
  uint32_t hint = 0;
  bool sendHint = false;
};
Result<PickedTable> pickClientTable(const ProtocolConfig& cfg);

// The server's probe: decodes the client's first bytes with each candidate until one accepts
// them or one is left. The table and every byte taken out of the reader, in order.
struct ProbeResult {
  TablePtr table;
  std::vector<std::byte> consumed;
  std::optional<Error> err;
};
netio::Task<ProbeResult> selectTableByProbe(net::BufferedReader& r, const ProtocolConfig& cfg,
                                            std::vector<TablePtr> candidates);
// None when bytes begin with a complete, acceptable hello under table.
netio::Task<std::optional<Error>> probeHandshakeBytes(std::vector<std::byte> bytes, const ProtocolConfig& cfg,
                                                      TablePtr table);

// The connection that serves recorded bytes first, then the live connection.
netio::ConnPtr NewPreBufferedConn(netio::ConnPtr conn, std::vector<std::byte> buffered);

}  // namespace zelk::sudoku
