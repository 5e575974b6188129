/*
 * Chooses what stands between an accepted connection and the protocol server's handler: a
 * WebSocket upgrade, a gRPC service, or a check of the first bytes that picks one of them per
 * connection. The choice depends only on which of the two names are set, and TransportALPN follows
 * the same names for the TLS offer.
 */
#include "kernel/listener/security/http_transports.h"

#include <cstring>

#include "kernel/common/net/buffered.h"
#include "kernel/listener/security/websocket.h"
#include "kernel/transport/gun/server.h"

namespace zelk::listener::security {
namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

netio::Task<void> ServeGrpc(transport::http::H2HandlerPtr grpc, netio::ConnPtr conn) {
  (void)co_await transport::http::ServeHTTP2(conn, std::move(grpc));
  (void)conn->Close();
}

// gRPC or WebSocket, by the connection's first bytes.
netio::Task<void> ServeEither(transport::http::H2HandlerPtr grpc, listener::common::ConnHandler websocket,
                              netio::ConnPtr raw) {
  (void)raw->SetReadDeadline(Clock::now() + kUpgradeTimeout);
  // The peeked bytes stay in the buffer, so the chosen handler still reads the stream from its
  // first byte. The deadline set above limits how long a silent client can hold the peek, and is
  // lifted before serving.
  auto bc = net::NewBufferedConn(std::move(raw));
  auto head = co_await bc->Peek(kH2Preface.size());
  // The preface is 24 bytes long. A shorter peek fails the size test, which keeps memcmp within
  // the buffer, and the connection goes to the WebSocket side.
  const bool h2 = head.bytes.size() == kH2Preface.size() &&
                  std::memcmp(head.bytes.data(), kH2Preface.data(), kH2Preface.size()) == 0;
  (void)bc->SetReadDeadline(netio::kNoDeadline);
  if (h2) {
    co_await ServeGrpc(std::move(grpc), std::move(bc));
  } else {
    co_await websocket(std::move(bc));
  }
}

}  // namespace

listener::common::ConnHandler WithHTTPTransports(std::string wsPath, std::string grpcService,
                                                 listener::common::ConnHandler handle) {
  if (grpcService.empty()) return WithWebSocket(std::move(wsPath), std::move(handle));
  // The handler is copied here because the WebSocket wrapper below may still need it.
  auto grpc = gun::NewServerHandler(std::move(grpcService), handle);
  if (wsPath.empty()) return [grpc](netio::ConnPtr conn) { return ServeGrpc(grpc, std::move(conn)); };
  auto websocket = WithWebSocket(std::move(wsPath), std::move(handle));
  return [grpc, websocket](netio::ConnPtr conn) { return ServeEither(grpc, websocket, std::move(conn)); };
}

std::vector<std::string> TransportALPN(const std::string& wsPath, const std::string& grpcService) {
  std::vector<std::string> alpn;
  // Both names give "h2", "http/1.1" in that order; neither gives an empty list.
  if (!grpcService.empty()) alpn.emplace_back("h2");
  if (!wsPath.empty()) alpn.emplace_back("http/1.1");
  return alpn;
}

}  // namespace zelk::listener::security
