// The server side of the HTTP tunnel: triage of each accepted connection before the Sudoku
// handshake. From the first bytes it passes the connection through (not HTTP, or HTTP without
// a tunnel marker, which the legacy disguise handles), serves a tunnel request (a WebSocket
// upgrade becomes the stream of one Sudoku session), or rejects it: a short HTTP error, or,
// with a fallback, the untouched bytes handed on so the fallback sees the request as sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/sudoku/obfs/httpmask/early.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_auth.h"

namespace zelk::sudoku::httpmask {

enum class HandleResult { PassThrough = 0, Tunnel = 1, Done = 2 };

struct Handled {
  HandleResult result = HandleResult::Done;
  netio::ConnPtr conn;
  std::optional<Error> err;
};

struct TunnelServerOptions {
  std::string Mode;
  std::string PathRoot;
  std::string AuthKey;
  std::chrono::seconds AuthSkew{0};
  bool PassThroughOnReject = false;
  std::shared_ptr<TunnelServerEarlyHandshake> EarlyHandshake;
};

// Request line parts as sent, and header names lower-cased with their first value, trimmed.
struct httpRequestHeader {
  std::string method, target, proto;
  std::map<std::string, std::string> headers;
  std::string Get(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ReadHeaderResult {
  std::optional<httpRequestHeader> header;
  std::vector<std::byte> consumed;  // every byte taken for the header, in order
  std::vector<std::byte> buffered;  // what the reader holds beyond them
  std::optional<Error> err;
};
inline constexpr size_t kMaxTunnelHeaderBytes = 32768;
netio::Task<ReadHeaderResult> readHTTPHeader(net::BufferedReader& r);

bool looksLikeWebSocketUpgrade(const httpRequestHeader* h);
// "HTTP/1.1 <status> <reason>", a plain-text body (the text, or the reason when empty) and
// "Connection: close".
std::string simpleHTTPResponse(int status, std::string_view text);

class TunnelServer {
 public:
  explicit TunnelServer(TunnelServerOptions opts);
  netio::Task<Handled> HandleConn(netio::ConnPtr conn);
  const std::string& Mode() const { return mode_; }

 private:
  netio::Task<Handled> handleWS(netio::ConnPtr conn, const httpRequestHeader& h, std::vector<std::byte> consumed,
                                std::vector<std::byte> buffered);
  netio::Task<Handled> rejectOrReply(netio::ConnPtr conn, std::vector<std::byte> consumed,
                                     std::span<const std::byte> buffered, int status, std::string_view text);

  std::string mode_;
  std::string pathRoot_;
  bool passThroughOnReject_ = false;
  std::optional<TunnelAuth> auth_;
  std::shared_ptr<TunnelServerEarlyHandshake> earlyHandshake_;
};

}  // namespace zelk::sudoku::httpmask
