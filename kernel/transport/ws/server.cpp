/*
 * Answers an upgrade request and turns the HTTP connection into the tunnel's stream. The 101 is
 * flushed before the connection is hijacked; bytes the HTTP reader already holds then go along
 * with the new stream, and early data from the request is put in front last. ConnResponseWriter
 * plays the HTTP server's part for a plain connection and sends its head at most once, at the
 * latest on hijack.
 */
#include "kernel/transport/ws/server.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "kernel/common/convert/base64.h"
#include "kernel/common/net/cached.h"
#include "kernel/common/net/websocket.h"
#include "kernel/transport/ws/conn.h"

namespace zelk::ws {

// The value is compared exactly, so "WebSocket" does not select this mode. An empty key counts as
// none.
bool IsV2rayHttpUpdate(const RequestHead& req) {
  return HeaderGet(req.header, "Upgrade") == "websocket" && HeaderGet(req.header, "Sec-WebSocket-Key").empty();
}

Result<std::vector<std::byte>> DecodeEd(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c == '=') continue;
    // Both alphabets are brought to the URL-safe one without padding: "+/8=" becomes "-_8", the
    // bytes FB FF.
    s.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  auto raw = convert::DecodeBase64(s, convert::Alphabet::kURL, false);
  if (!raw) return Fail(std::move(raw.error()));
  auto bytes = std::as_bytes(std::span(*raw));
  return std::vector<std::byte>(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::byte>> DecodeXray0rtt(const Header& header) {
  auto text = HeaderGet(header, "Sec-WebSocket-Protocol");
  if (text.empty()) return std::nullopt;
  auto data = DecodeEd(text);
  // The header may hold something other than early data, so text that does not decode is no error.
  if (!data) return std::nullopt;
  return std::move(*data);
}

netio::Task<Result<netio::ConnPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, RequestHead req) {
  bool upgradeOnly = IsV2rayHttpUpdate(req);
  HeaderSet(w.Headers(), "Connection", "upgrade");
  HeaderSet(w.Headers(), "Upgrade", "websocket");
  // Without a key there is nothing to compute the accept value from.
  if (!upgradeOnly) {
    HeaderSet(w.Headers(), "Sec-Websocket-Accept",
              net::GetWebSocketSecAccept(HeaderGet(req.header, "Sec-WebSocket-Key")));
  }
  w.WriteHeader(101);
  if (auto* f = dynamic_cast<ErrorFlusher*>(&w)) {
    if (auto r = co_await f->FlushError(); !r) co_return Failf("flush response: {}", r.error());
  }
  auto* h = dynamic_cast<Hijacker*>(&w);
  if (!h) co_return Fail(Error("invalid connection, maybe HTTP/2"));
  auto taken = co_await h->Hijack();
  if (!taken) co_return Failf("hijack failed: {}", taken.error());

  netio::ConnPtr conn;
  if (upgradeOnly) {
    conn = net::WarpConnWithBioReader(taken->conn, taken->reader);
  } else {
    // The reader's bytes are the client's first frames: they go into the frame reader.
    std::span<const std::byte> ahead;
    if (taken->reader) ahead = taken->reader->BufferedBytes();
    conn = NewWebsocketConn(taken->conn, Side::kServer, co_await boost::asio::this_coro::executor, ahead);
    // `ahead` views this reader's buffer, so the drop must follow the construction above.
    if (taken->reader) taken->reader->DropBuffered();
  }
  if (auto early = DecodeXray0rtt(req.header); early && !early->empty()) {
    if (auto bc = std::dynamic_pointer_cast<net::BufferedConn>(conn)) {
      bc->PrependData(*early);
    } else {
      conn = net::NewCachedConn(std::move(conn), *early);
    }
  }
  co_return conn;
}

netio::Task<Result<void>> ConnResponseWriter::FlushError() {
  if (written_) co_return Result<void>{};
  // Set before the write, so the call from Hijack after an earlier flush sends nothing.
  written_ = true;
  auto head = WriteResponseHead(status_ == 0 ? 200 : status_, header_);
  auto r = co_await conn_->Write(std::as_bytes(std::span(head)));
  if (!r) co_return Fail(std::move(r.error()));
  co_return Result<void>{};
}

netio::Task<Result<Hijacker::Hijacked>> ConnResponseWriter::Hijack() {
  if (auto r = co_await FlushError(); !r) co_return Fail(std::move(r.error()));
  // The connection beneath the buffer is handed over, so the taker must use the reader too or lose
  // the bytes it holds.
  co_return Hijacked{conn_->Upstream(), conn_->Reader()};
}

netio::Task<Result<void>> ConnResponseWriter::Refuse(int status) {
  WriteHeader(status);
  // Tells the client that no body follows, so it need not wait for the connection to close.
  HeaderSet(header_, "Content-Length", "0");
  co_return co_await FlushError();
}

}  // namespace zelk::ws
