/*
 * Checks the user table's answers for repeated names, empty passwords, letter case and unknown
 * names, and that the accept-all instance takes any pair.
 */
#include "kernel/component/auth/auth.h"

#include <gtest/gtest.h>

namespace zelk::auth {
namespace {

TEST(AuthenticatorTest, UsersAndVerify) {
  EXPECT_EQ(NewAuthenticator({}), nullptr);
  // The repeated name shows both rules: listed twice, but only its last password works.
  auto a = NewAuthenticator({{"alice", "one"}, {"bob", ""}, {"alice", "two"}});
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Users(), (std::vector<std::string>{"alice", "bob", "alice"}));
  EXPECT_TRUE(a->Verify("alice", "two"));
  EXPECT_FALSE(a->Verify("alice", "one"));
  EXPECT_FALSE(a->Verify("alice", "TWO"));
  EXPECT_FALSE(a->Verify("Alice", "two"));
  EXPECT_TRUE(a->Verify("bob", ""));
  EXPECT_FALSE(a->Verify("carol", ""));
}

TEST(AuthenticatorTest, AlwaysValidAcceptsAnything) {
  EXPECT_TRUE(AlwaysValid()->Verify("x", "y"));
  EXPECT_TRUE(AlwaysValid()->Users().empty());
}

}  // namespace
}  // namespace zelk::auth
