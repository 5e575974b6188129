/*
 * Checks the peer access lists through their public functions with literal addresses. The lists
 * are process-wide, so the fixture sets the same open state before and after each test.
 */
#include "kernel/listener/inbound/ipfilter.h"

#include <gtest/gtest.h>

namespace zelk::listener::inbound {
namespace {

// Both helpers dereference the parse result unchecked, so they take valid literals only.
Prefix P(const std::string& ip, int bits) { return {*netio::ParseIP(ip), bits}; }
netio::Addr Peer(const std::string& hostport) { return *netio::ParseAddrPort("tcp", hostport); }

class IPFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zero bits match a whole family, and IPv4 and IPv6 each need their own entry.
    SetAllowedIPs({P("0.0.0.0", 0), P("::", 0)});
    SetDisAllowedIPs({});
    SetSkipAuthPrefixes({});
  }
  void TearDown() override { SetUp(); }
};

TEST_F(IPFilterTest, DefaultsPermitEveryPeerAndSkipNone) {
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Peer("8.8.8.8:1")));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Peer("[2001:db8::1]:1")));
  EXPECT_FALSE(SkipAuthRemoteAddr(Peer("127.0.0.1:1")));
}

TEST_F(IPFilterTest, AllowedAndDisallowedLists) {
  SetAllowedIPs({});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Peer("127.0.0.1:1")));
  SetAllowedIPs({P("192.168.0.0", 16)});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Peer("127.0.0.1:1")));
  EXPECT_TRUE(IsRemoteAddrDisAllowed(Peer("192.168.3.4:1")));
  SetDisAllowedIPs({P("192.168.3.0", 24)});
  EXPECT_FALSE(IsRemoteAddrDisAllowed(Peer("192.168.3.4:1")));
}

TEST_F(IPFilterTest, MappedZonedAndHostBitPrefixes) {
  EXPECT_TRUE(prefixesContains({P("192.168.0.0", 16)}, netio::ParseIP("::ffff:192.168.1.5")));
  // The address is unmapped to IPv4 first, so even the IPv6 prefix that covers mapped addresses
  // does not match.
  EXPECT_FALSE(prefixesContains({P("::ffff:0:0", 96)}, netio::ParseIP("::ffff:192.168.1.5")));
  EXPECT_TRUE(prefixesContains({P("fe80::", 10)}, netio::ParseIP("fe80::1%1")));
  EXPECT_TRUE(prefixesContains({P("10.1.2.3", 8)}, netio::ParseIP("10.200.0.1")));
  EXPECT_FALSE(prefixesContains({}, netio::ParseIP("10.200.0.1")));
}

TEST_F(IPFilterTest, UnixPeerIsRefusedAndDoesNotSkip) {
  // With this list open to IPv4, the Unix peer fails for want of an IP, not because the list is
  // empty.
  SetSkipAuthPrefixes({P("0.0.0.0", 0)});
  netio::Addr unix;
  unix.network = "unix";
  unix.fqdn = "/run/x.sock";
  EXPECT_FALSE(IsRemoteAddrDisAllowed(unix));
  EXPECT_FALSE(SkipAuthRemoteAddr(unix));
  EXPECT_TRUE(SkipAuthRemoteAddr(Peer("127.0.0.1:9")));
}

}  // namespace
}  // namespace zelk::listener::inbound
