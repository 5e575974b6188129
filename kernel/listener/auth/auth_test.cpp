/*
 * Checks that a store returns the table last set, that the nil store ignores one, and that the
 * default store starts empty and is a different object.
 */
#include "kernel/listener/auth/auth.h"

#include <gtest/gtest.h>

namespace zelk::listener::auth {
namespace {

TEST(AuthStoreTest, StoresAndNilStore) {
  auto users = zelk::auth::NewAuthenticator({{"u", "p"}});
  auto store = NewAuthStore(nullptr);
  EXPECT_EQ(store->Authenticator(), nullptr);
  store->SetAuthenticator(users);
  EXPECT_EQ(store->Authenticator(), users);
  Nil()->SetAuthenticator(users);
  EXPECT_EQ(Nil()->Authenticator(), nullptr);
  EXPECT_EQ(Default()->Authenticator(), nullptr);
  EXPECT_NE(Default(), Nil());
}

}  // namespace
}  // namespace zelk::listener::auth
