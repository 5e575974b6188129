// The user table of the local proxy ports: who may log in with which password. Tables are
// immutable once built, so any number of connections verify against one at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::auth {

struct AuthUser {
  std::string User;
  std::string Pass;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The user names, in configuration order (a repeated name once per occurrence).
  virtual std::vector<std::string> Users() const = 0;
  virtual bool Verify(std::string_view user, std::string_view pass) const = 0;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

// nullptr for an empty list; a repeated user keeps its last password.
AuthenticatorPtr NewAuthenticator(const std::vector<AuthUser>& users);

// Accepts every pair and lists no users (the SOCKS5 handshake of a listener without users,
// for a client that offers only username/password).
const AuthenticatorPtr& AlwaysValid();

}  // namespace zelk::auth
