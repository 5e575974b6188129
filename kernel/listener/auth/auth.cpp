/*
 * Provides a store whose table sits in an atomic value, so that it can be replaced while other
 * threads read it, and a store that stays empty. Default and Nil each hand out one shared
 * instance.
 */
#include "kernel/listener/auth/auth.h"

#include "kernel/common/atomic/typed.h"

namespace zelk::listener::auth {
namespace {

class authStore final : public AuthStore {
 public:
  explicit authStore(AuthenticatorPtr a) { authenticator_.Store(std::move(a)); }
  AuthenticatorPtr Authenticator() const override { return authenticator_.Load(); }
  void SetAuthenticator(AuthenticatorPtr a) override { authenticator_.Store(std::move(a)); }

 private:
  atomic::TypedValue<AuthenticatorPtr> authenticator_;
};

class nilAuthStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<authStore>(std::move(a)); }

const AuthStorePtr& Default() {
  // Created on the first call, and only once even when threads race to it.
  static const AuthStorePtr store = NewAuthStore(nullptr);
  return store;
}

const AuthStorePtr& Nil() {
  static const AuthStorePtr store = std::make_shared<nilAuthStore>();
  return store;
}

}  // namespace zelk::listener::auth
