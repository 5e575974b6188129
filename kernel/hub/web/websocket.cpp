/*
 * Answers the WebSocket opening handshake on an HTTP exchange and then writes server frames to the
 * connection taken over from it. wsUpgrade makes its checks while the writer can still send an
 * ordinary reply, hijacks it, and sends the 101 reply as raw bytes. JsonStream puts WebSocket and
 * plain HTTP behind one interface: Start picks the mode, and Send relies on that choice, so it may
 * be called only after Start has returned true.
 */
#include "kernel/hub/web/websocket.h"

#include <strings.h>

#include "kernel/common/net/websocket.h"

namespace zelk::web {

namespace {

// The loop bound keeps each comparison of needle.size() bytes inside hay, which need not end in a
// zero byte.
bool ContainsFold(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (strncasecmp(hay.data() + i, needle.data(), needle.size()) == 0) return true;
  }
  return false;
}

void Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Length", std::to_string(text.size()));
  RenderPlain(w, status, text);
}

}  // namespace

// Compares exactly, whereas wsUpgrade ignores case: with "WebSocket" in the header, JsonStream
// answers with an HTTP body.
bool IsWebSocket(const Request& req) { return req.header.Get("Upgrade") == "websocket"; }

// 0x80 marks the final fragment, so a message is always one frame. The values 126 and 127 announce
// a longer length, high byte first: n = 300 gives 126, 0x01, 0x2c.
std::string wsFrameHeader(uint8_t opcode, uint64_t n) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (n <= 125) {
    h.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    h.push_back(static_cast<char>(126));
    h.push_back(static_cast<char>(n >> 8));
    h.push_back(static_cast<char>(n & 0xff));
  } else {
    h.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  return h;
}

Task<bool> wsUpgrade(ExchangePtr ex) {
  const auto& req = ex->req;
  auto& w = *ex->w;
  if (req.method != "GET") {
    Refuse(w, 405, "handshake error: bad HTTP request method");
    co_return false;
  }
  if (req.versionMajor < 1 || (req.versionMajor == 1 && req.versionMinor < 1)) {
    Refuse(w, 505, "handshake error: bad HTTP protocol version");
    co_return false;
  }
  if (req.header.Get("Host").empty()) {
    Refuse(w, 400, "handshake error: bad Host header");
    co_return false;
  }
  if (!EqualFold(req.header.Get("Upgrade"), "websocket")) {
    Refuse(w, 400, "handshake error: bad Upgrade header");
    co_return false;
  }
  auto connection = req.header.Get("Connection");
  // Connection may be a list such as "keep-alive, Upgrade", hence the search within the value.
  if (connection != "Upgrade" && !ContainsFold(connection, "upgrade")) {
    Refuse(w, 400, "handshake error: bad Connection header");
    co_return false;
  }
  auto key = req.header.Get("Sec-WebSocket-Key");
  // Sixteen bytes in base64 take 24 characters; only the length is checked, not the content.
  if (key.size() != 24) {
    Refuse(w, 400, "handshake error: bad Sec-WebSocket-Key header");
    co_return false;
  }
  if (req.header.Get("Sec-WebSocket-Version") != "13") {
    if (req.header.Has("Sec-WebSocket-Version")) {
      w.Header().Set("Sec-WebSocket-Version", "13");
      Refuse(w, 426, "handshake error: bad Sec-WebSocket-Version header");
    } else {
      Refuse(w, 400, "handshake error: bad Sec-WebSocket-Version header");
    }
    co_return false;
  }
  // Comes after all the checks, because a refusal needs the HTTP writer.
  if (auto h = co_await w.Hijack(); !h) {
    RenderPlain(w, 500, h.error().Message());
    co_return false;
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
  head += net::GetWebSocketSecAccept(key);
  head += "\r\nUpgrade: websocket\r\n\r\n";
  auto sent = co_await w.WriteRaw(std::as_bytes(std::span(head.data(), head.size())));
  co_return sent.has_value();
}

// The header and the payload are two writes with a suspension between them, so calls on one writer
// must not overlap, or another frame could land in between.
Task<Result<void>> wsWriteServerMessage(ResponseWriter& w, uint8_t opcode, std::string_view payload) {
  auto header = wsFrameHeader(opcode, payload.size());
  if (auto h = co_await w.WriteRaw(std::as_bytes(std::span(header.data(), header.size()))); !h) {
    co_return h;
  }
  co_return co_await w.WriteRaw(std::as_bytes(std::span(payload.data(), payload.size())));
}

Task<bool> JsonStream::Start() {
  if (IsWebSocket(ex_->req)) {
    ws_ = true;
    co_return co_await wsUpgrade(ex_);
  }
  ex_->w->Header().Set("Content-Type", "application/json");
  ex_->w->WriteHeader(200);
  co_return true;
}

Task<Result<void>> JsonStream::Send(std::string_view json) {
  // Kept in a member so that the bytes stay in place while the write is suspended. The line feed
  // is part of the WebSocket payload too.
  buf_.assign(json);
  buf_.push_back('\n');
  if (ws_) co_return co_await wsWriteServerMessage(*ex_->w, kOpText, buf_);
  ex_->w->Write(buf_);
  co_return co_await ex_->w->Flush();
}

}  // namespace zelk::web
