// The server side of the WebSocket transport: answering an upgrade request that an HTTP
// server handed to a handler, and taking the connection over from that server. The HTTP
// server is the caller's; ConnResponseWriter is the one for a plain connection whose first
// bytes are the request.
#pragma once

#include <optional>
#include <vector>

#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/conn.h"
#include "kernel/transport/ws/http_head.h"

namespace zelk::ws {

// What a handler writes its response through.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& Headers() = 0;
  virtual void WriteHeader(int status) = 0;
};

// Offered by writers that can push the response out now and say whether that worked.
class ErrorFlusher {
 public:
  virtual ~ErrorFlusher() = default;
  virtual netio::Task<Result<void>> FlushError() = 0;
};

// Offered by writers of servers that let a handler take over the connection.
class Hijacker {
 public:
  virtual ~Hijacker() = default;
  struct Hijacked {
    netio::ConnPtr conn;
    // The server's reader, holding bytes it read behind the request; may be null.
    std::shared_ptr<net::BufferedReader> reader;
  };
  virtual netio::Task<Result<Hijacked>> Hijack() = 0;
};

// The HTTP-upgrade mode: "Upgrade" exactly "websocket" and no "Sec-WebSocket-Key".
bool IsV2rayHttpUpdate(const RequestHead& req);

// Standard or URL-safe base64, padded or not.
Result<std::vector<std::byte>> DecodeEd(std::string_view text);
// The early data a client put into "Sec-WebSocket-Protocol"; none when absent or undecodable.
std::optional<std::vector<std::byte>> DecodeXray0rtt(const Header& header);

// Answers the upgrade (101), takes the connection over and returns the stream: framed, or raw
// in the HTTP-upgrade mode, with the request's early data read first.
netio::Task<Result<netio::ConnPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, RequestHead req);

// The writer of a server that read the request itself from conn: the head goes out on flush
// (or at hijack), and the hijack hands over conn with the reader's bytes behind the request.
class ConnResponseWriter final : public ResponseWriter, public ErrorFlusher, public Hijacker {
 public:
  explicit ConnResponseWriter(net::BufferedConnPtr conn) : conn_(std::move(conn)) {}
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  netio::Task<Result<void>> FlushError() override;
  netio::Task<Result<Hijacked>> Hijack() override;
  // A refusal: the status with an empty body; the connection stays with the caller.
  netio::Task<Result<void>> Refuse(int status);

 private:
  net::BufferedConnPtr conn_;
  Header header_;
  int status_ = 0;
  bool written_ = false;
};

}  // namespace zelk::ws
