// The ZeroTier entry's checks in their order, the state directory it settles on, and the start
// that fails in this build without touching the disk.
#include "kernel/adapter/outbound/zerotier/zerotier.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kernel/adapter/parser.h"
#include "kernel/api/path.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

// Together they form the two identity texts in the table. Address, 0 and public key alone parse
// but are refused for want of a private key; with the private key as a fourth field the entry is
// accepted.
const std::string kPublic(128, 'a'), kPrivate(128, 'b');

// An entry the builder accepts as it stands, so a refusal in a table case comes from that case's
// edit.
ZeroTierOption Option() {
  ZeroTierOption o;
  o.Name = "zt";
  o.Network = "8056c2e21c000001";
  o.UDP = true;
  return o;
}

// Most cases break one rule and pin its message. The order of checks shows only where a case
// breaks two rules at once, as the bad identity with a bad MTU does.
TEST(ZeroTierOption, ChecksInOrder) {
  struct Case {
    std::function<void(ZeroTierOption&)> edit;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {[](ZeroTierOption& o) { o.Network = "8056c2e21c00001"; }, "invalid ZeroTier network ID \"8056c2e21c00001\""},
      {[](ZeroTierOption& o) { o.Network = "0000000000000000"; }, "invalid ZeroTier network ID \"0000000000000000\""},
      {[](ZeroTierOption& o) { o.Network = "0000000000abcdef"; }, "invalid ZeroTier network ID \"0000000000abcdef\""},
      {[](ZeroTierOption& o) { o.Network = "ff12345600000000"; }, ""},  // ad-hoc
      {[](ZeroTierOption& o) {
         o.IdentitySecret = "nonsense";
         // Also out of range, being below 1280, yet the identity error is expected: the identity
         // is checked before the MTU.
         o.MTU = 1;
       },
       "parse ZeroTier identity-secret: invalid ZeroTier identity"},
      {[](ZeroTierOption& o) { o.IdentitySecret = "0123456789:0:" + kPublic; },
       "ZeroTier identity-secret must contain private keys: ZeroTier identity has no private key"},
      {[](ZeroTierOption& o) { o.IdentitySecret = "0123456789:0:" + kPublic + ":" + kPrivate; }, ""},
      {[](ZeroTierOption& o) { o.MTU = 1279; }, "ZeroTier MTU must be between 1280 and 10000"},
      {[](ZeroTierOption& o) { o.MTU = 10001; }, "ZeroTier MTU must be between 1280 and 10000"},
      {[](ZeroTierOption& o) { o.PhysicalMTU = 509; }, "ZeroTier physical MTU must be between 510 and 10324"},
      {[](ZeroTierOption& o) { o.Planet = "no-such-planet-file"; }, "read ZeroTier planet: "},
      {[](ZeroTierOption& o) {
         // Sixteen hex digits, but zero is no world. The seed is well formed, so only the world
         // can be at fault.
         o.Orbit = {{"0000000000000000", "0123456789"}};
       },
       "invalid ZeroTier world ID \"0000000000000000\""},
      {[](ZeroTierOption& o) {
         // Ten hex digits, but ZeroTier reserves addresses that begin with ff.
         o.Orbit = {{"000000abcdef0001", "ff23456789"}};
       },
       "invalid ZeroTier node address \"ff23456789\""},
      {[](ZeroTierOption& o) {
         // The same world in two letter cases and with different seeds: duplicates are found by
         // value, not by text, and the message prints the world in lower case.
         o.Orbit = {{"000000ABCDEF0001", "0123456789"}, {"000000abcdef0001", "0223456789"}};
       },
       "duplicate ZeroTier orbit world 000000abcdef0001"},
      {[](ZeroTierOption& o) { o.TCPFallbackMode = "Force"; },
       "invalid ZeroTier TCP fallback mode \"Force\"; expected auto, force, or disable"},
      {[](ZeroTierOption& o) { o.IPStack.Mode = "lwip"; },
       "invalid IP stack mode \"lwip\"; expected auto, gvisor, or mips"},
      {[](ZeroTierOption& o) { o.RemoteTraceTarget = "ff00000001"; },
       "ZeroTier remote trace target must be a 10-digit node ID"},
      {[](ZeroTierOption& o) { o.RemoteTraceTarget = "0000000000"; },
       "ZeroTier remote trace target must be a 10-digit node ID"},
      {[](ZeroTierOption& o) { o.RemoteTraceLevel = 31; }, "ZeroTier remote trace level must be between 0 and 30"},
      {[](ZeroTierOption& o) { o.Dns = {"not a server"}; }, ""},  // not parsed without remote-dns-resolve
      {[](ZeroTierOption& o) {
         // Each port is within its own range, so only their being equal refuses the entry.
         o.PrimaryPort = 9993;
         o.SecondaryPort = 9993;
       },
       "ZeroTier primary and secondary ports must differ"},
      {[](ZeroTierOption& o) { o.SecondaryPort = -2; }, "ZeroTier secondary port must be between -1 and 65535"},
      {[](ZeroTierOption& o) { o.PrimaryPort = 65536; }, "ZeroTier primary port must be between 0 and 65535"},
      {[](ZeroTierOption& o) { o.SecondaryPort = -1; }, ""},
      {[](ZeroTierOption& o) { o.TCPFallbackRelay = "relay.example.test:0"; },
       "invalid ZeroTier TCP fallback relay: relay host and port must be non-zero"},
      {[](ZeroTierOption& o) { o.TCPFallbackRelay = "relay.example.test:443"; }, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh entry for each case, so that edits do not pile up.
    auto o = Option();
    cases[i].edit(o);
    auto z = NewZeroTier(o);
    if (cases[i].error.empty()) {
      EXPECT_TRUE(z) << z.error().Message();
      continue;
    }
    // Reading the error below needs a failed result, so an entry wrongly accepted ends the whole
    // test here.
    ASSERT_FALSE(z);
    // Only the beginning is compared, which lets the planet case leave out the reason that follows
    // its prefix.
    EXPECT_EQ(z.error().Message().substr(0, cases[i].error.size()), cases[i].error);
  }
}

// The default directory joins the network ID and the first six bytes of the name's SHA-256 as 12
// hex digits, so two entries on one network with different names keep separate state.
TEST(ZeroTierOption, StateDirectoryAndSettledValues) {
  auto a = NewZeroTier(Option());
  ASSERT_TRUE(a);
  auto o = Option();
  o.Name = "other";
  auto b = NewZeroTier(o);
  ASSERT_TRUE(b);
  // SHA-256("zt") begins 43 b2 fb 06 33 43.
  EXPECT_EQ((*a)->Settings().StateDir, api::Path().Resolve("zerotier/8056c2e21c000001-43b2fb063343"));
  EXPECT_NE((*a)->Settings().StateDir, (*b)->Settings().StateDir);
  // The entry left this empty; the settings show the default filled in.
  EXPECT_EQ((*a)->Settings().TCPFallbackMode, "auto");
  EXPECT_EQ((*a)->NetworkID(), 0x8056c2e21c000001u);
  EXPECT_EQ((*a)->Addr(), "8056c2e21c000001");
  EXPECT_EQ((*a)->Type(), api::AdapterType::ZeroTier);
  EXPECT_TRUE((*a)->SupportUDP());
  // Whether this path is allowed depends on the path settings of the run, so the refusal is
  // checked only where it applies.
  if (!api::Path().IsSafePath("/definitely/not/home")) {
    o.StateDir = "/definitely/not/home";
    auto bad = NewZeroTier(o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), api::Path().ErrNotSafePath("/definitely/not/home").Message());
  }
}

TEST(ZeroTierOption, TheNodeDoesNotStartInThisBuildAndLeavesNothing) {
  auto z = NewZeroTier(Option());
  ASSERT_TRUE(z);
  const std::filesystem::path dir = (*z)->Settings().StateDir;
  // A directory left by an earlier run would fail the final check that nothing was created.
  std::filesystem::remove_all(dir);
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto c = co_await (*z)->DialContext(Context::Background(), std::make_shared<api::Metadata>());
    CO_ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Message(), "zerotier: the ZeroTier node library is not available in this build");
    // A second use after the failed start gets the same error, so the first failure has not
    // changed the outbound's state.
    auto pc = co_await (*z)->ListenPacketContext(Context::Background(), std::make_shared<api::Metadata>());
    CO_ASSERT_FALSE(pc.has_value());
    EXPECT_EQ(pc.error().Message(), "zerotier: the ZeroTier node library is not available in this build");
    EXPECT_TRUE((*z)->Close());
    // Closing again succeeds as well.
    EXPECT_TRUE((*z)->Close());
    // The error is now the closed one, no longer the missing library's: a closed outbound refuses
    // before it tries a start.
    auto after = co_await (*z)->DialContext(Context::Background(), std::make_shared<api::Metadata>());
    CO_ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Message(), "ZeroTier outbound closed");
  });
  EXPECT_FALSE(std::filesystem::exists(dir));
  // The same type through the general parser, with only the name and network given besides the
  // type.
  auto p = adapter::ParseProxy(structure::Map{{"type", "zerotier"}, {"name", "z"}, {"network", "8056c2e21c000001"}});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Type(), api::AdapterType::ZeroTier);
}

}  // namespace
}  // namespace zelk::outbound
