// Stores through which a listener reaches its user table. The process-wide default store
// holds the users of the configuration's authentication list and is replaced whole by the
// apply sequence; the nil store never asks for credentials.
#pragma once

#include <memory>

#include "kernel/component/auth/auth.h"

namespace zelk::listener::auth {

using zelk::auth::AuthenticatorPtr;

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The current table; nullptr means no authentication.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr authenticator) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

AuthStorePtr NewAuthStore(AuthenticatorPtr authenticator);

// The process-wide default store, without table at start.
const AuthStorePtr& Default();
// Holds nothing; SetAuthenticator does nothing.
const AuthStorePtr& Nil();

}  // namespace zelk::listener::auth
