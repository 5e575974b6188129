// The SOCKS5 negotiation (RFC 1928) with the username/password method (RFC 1929): the
// server side that the SOCKS and mixed listeners run, and the client side of the SOCKS5
// outbound. Stateless; the caller owns the connection and closes it after a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kernel/component/auth/auth.h"
#include "kernel/transport/socks5/read.h"

namespace zelk::socks5 {

enum Command : uint8_t {
  kCmdConnect = 1,
  kCmdBind = 2,
  kCmdUDPAssociate = 3,
};

// "auth failed".
zelk::Error ErrAuth();

struct ServerHandshakeResult {
  Addr target;
  uint8_t command = 0;
  std::string user;  // empty unless the sub-negotiation took place
  std::optional<zelk::Error> err;
};

// Negotiates up to and including the reply. Without an authenticator the client is asked
// for no credentials, except one that offers only username/password, which is taken through
// the sub-negotiation and accepted whatever it sends. CONNECT and UDP ASSOCIATE are answered
// with the connection's local address; other commands get no reply and ReplyError(7).
netio::Task<ServerHandshakeResult> ServerHandshake(netio::ConnPtr conn, auth::AuthenticatorPtr auth);

struct User {
  std::string username;  // at most 255 bytes, as the password
  std::string password;
};

// The client side: method selection, sub-negotiation when asked, the request; returns the
// bound address of the reply. A reply code other than success fails with ReplyError(code).
netio::Task<Result<Addr>> ClientHandshake(netio::ConnPtr conn, Addr target, uint8_t command, std::optional<User> user);

}  // namespace zelk::socks5
