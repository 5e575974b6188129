// The server side of the HTTP tunnel: triage of each accepted connection before the Sudoku
// handshake. From the first bytes it passes the connection through (not HTTP, or HTTP without
// a tunnel marker, which the legacy disguise handles), serves a tunnel request, or rejects
// it: a short HTTP error, or, with a fallback, the untouched bytes handed on so the fallback
// sees the request as sent. A WebSocket upgrade, a session's authorisation and a stream
// mode POST without token each become the stream of one Sudoku session; a session's uploads,
// pulls and control requests are answered here (tunnel_sessions.cpp).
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
  std::chrono::milliseconds PullReadTimeout{0};  // 0: 10 s
  std::chrono::milliseconds SessionTTL{0};       // idle lifetime of a session; 0: 120 s
  std::shared_ptr<TunnelServerEarlyHandshake> EarlyHandshake;
};

struct tunnelSession;
struct sessionTable;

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
  // Ends the sessions still open: their connections close and their reapers return.
  void Close();
  ~TunnelServer();
  netio::Task<Handled> HandleConn(netio::ConnPtr conn);
  const std::string& Mode() const { return mode_; }
  bool sessionHas(const std::string& token) const;

 private:
  netio::Task<Handled> handleSession(netio::ConnPtr conn, const std::string& kind, const httpRequestHeader& h,
                                     std::vector<std::byte> consumed, std::vector<std::byte> buffered);
  netio::Task<Handled> fullDuplex(netio::ConnPtr conn, const httpRequestHeader& h, std::vector<std::byte> buffered);
  netio::Task<Handled> sessionAuthorize(netio::ConnPtr conn, std::vector<std::byte> consumed,
                                        std::vector<std::byte> buffered, std::vector<std::byte> early);
  netio::Task<Handled> sessionPush(netio::ConnPtr conn, bool poll, const std::string& token, uint64_t seq,
                                   netio::ConnPtr body);
  netio::Task<Handled> sessionPull(netio::ConnPtr conn, bool poll, const std::string& token);
  netio::Task<Handled> handleWS(netio::ConnPtr conn, const httpRequestHeader& h, std::vector<std::byte> consumed,
                                std::vector<std::byte> buffered);
  netio::Task<Handled> rejectOrReply(netio::ConnPtr conn, std::vector<std::byte> consumed,
                                     std::span<const std::byte> buffered, int status, std::string_view text);

  std::string mode_;
  std::string path_root_;
  bool pass_through_on_reject_ = false;
  std::optional<TunnelAuth> auth_;
  std::chrono::milliseconds pull_read_timeout_;
  std::chrono::milliseconds session_ttl_;
  std::shared_ptr<TunnelServerEarlyHandshake> early_handshake_;
  std::shared_ptr<sessionTable> sessions_;
};

// The upload's sequence number: "missing upload sequence", "invalid upload sequence" (not a
// decimal, or 0).
Result<uint64_t> parseUploadSequence(std::string_view rawQuery);

}  // namespace zelk::sudoku::httpmask
