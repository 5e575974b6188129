// The server side of SOCKS4 and its 4a extension (a host name instead of an IPv4 address,
// announced by the destination 0.0.0.x with x not 0). Only CONNECT is served.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/component/auth/auth.h"

namespace zelk::socks4 {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;

// The texts of the handshake's errors.
zelk::Error ErrVersionMismatched();        // "version code mismatched"
zelk::Error ErrCommandNotSupported();      // "command not supported"
zelk::Error ErrRequestIdentdMismatched();  // the user id was refused
zelk::Error ErrDataTooLong();              // "readUntilNull: data too long"

struct ServerHandshakeResult {
  std::string addr;  // "host:port"
  uint8_t command = 0;
  std::string user;
  std::optional<zelk::Error> err;
};

// Reads one request and, when it was complete, writes the 8-byte reply: 90 granted, or 93
// when the authenticator refuses the user id (checked with an empty password). Malformed
// requests get no reply.
netio::Task<ServerHandshakeResult> ServerHandshake(netio::ConnPtr conn, auth::AuthenticatorPtr auth);

// The 4a marker addresses 0.0.0.1 to 0.0.0.255.
bool isReservedIP(const uint8_t ip[4]);

}  // namespace zelk::socks4
