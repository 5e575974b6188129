/*
 * Checks the two per-request records, for connections and for DNS queries: each gets its own
 * version 4 id, and each stays tied to what it was made from.
 */
#include <gtest/gtest.h>

#include "kernel/common/net/deadline/deadline.h"
#include "kernel/context/conn.h"
#include "kernel/context/dns.h"

namespace zelk::context {
namespace {

TEST(ConnContext, WrapsOnceAndDrawsFreshIds) {
  auto [a, b] = deadline::Pipe();
  auto md = std::make_shared<api::Metadata>();
  // Passes a copy of the pointer, so the test can still close this pipe end itself.
  auto first = NewConnContext(a, md);
  ASSERT_NE(first->Conn(), nullptr);
  EXPECT_EQ(first->Metadata(), md);
  EXPECT_EQ(first->ID().Version(), 4);
  // A BufferedConn is taken as it is: no second buffer in front of the first.
  auto second = NewConnContext(first->Conn(), md);
  EXPECT_EQ(second->Conn(), first->Conn());
  EXPECT_NE(second->ID(), first->ID());
  (void)a->Close();
  (void)b->Close();
}

TEST(DNSContext, CarriesTheParentsEndAndTheStage) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto ctx = NewDNSContext(parent);
  EXPECT_EQ(ctx->ID().Version(), 4);
  // The stage is empty until SetType is called.
  EXPECT_EQ(ctx->Type(), "");
  ctx->SetType(DNSTypeHost);
  EXPECT_EQ(ctx->Type(), "host");
  EXPECT_FALSE(ctx->Done());
  // Cancelling the parent must show in the derived context at once, along with the parent's error.
  cancel();
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->Message(), "context canceled");
  // A context can still be made from a cancelled parent, and it gets a new id.
  EXPECT_NE(NewDNSContext(parent)->ID(), ctx->ID());
}

}  // namespace
}  // namespace zelk::context
