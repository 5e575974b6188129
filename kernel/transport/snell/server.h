// The server half of Snell: reading a request header and serving its command over a Snell
// connection made by ServerStreamConn. Ping answers pong and ends; connect relays to the
// target the dial function opens; connect with reuse relays until each side has ended its
// half (the client with the zero-length chunk, the target with end of stream, answered with
// the zero-length chunk) and then reads the next request; UDP hands the connection to the
// datagram handler.
#pragma once

#include <functional>
#include <string>

#include "kernel/transport/snell/snell.h"

namespace zelk::snell {

struct Request {
  uint8_t command = 0;
  std::string client_id;
  std::string host;  // empty for ping and UDP
  uint16_t port = 0;
};

// Version and command, then (but for ping) the client ID, then (connect only) the target.
// "snell invalid protocol version: %d", "snell unknown command: %d", "snell connect host is
// empty"; read errors unchanged.
netio::Task<Result<Request>> ReadRequest(netio::Conn& c);
// 2, code, the message cut to 255 bytes.
netio::Task<Result<void>> WriteErrorReply(netio::Conn& c, uint8_t code, std::string message);

struct ServeHandlers {
  std::function<netio::Task<Result<netio::ConnPtr>>(std::string host, uint16_t port)> dial;
  // Serves the datagrams of a UDP request; the tunnel reply has been sent.
  std::function<netio::Task<Result<void>>(SnellPtr snell)> udp;
};

// Serves requests until the connection's last one ends. The end of the client's stream
// between two requests is success.
netio::Task<Result<void>> Serve(SnellPtr snell, ServeHandlers handlers);

}  // namespace zelk::snell
