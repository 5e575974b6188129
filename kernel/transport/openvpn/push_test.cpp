// Push replies and the control messages around them.
#include "kernel/transport/openvpn/push.h"

#include <gtest/gtest.h>

namespace zelk::transport::openvpn {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(OpenVPNPush, ParsesOptions) {
  auto r = parsePushReplyInner(
      std::string("PUSH_REPLY,route 10.0.0.0 255.0.0.0 vpn_gateway,route 10.1.0.0 255.0.255.0,route 10.2.0.0,"
                  "ifconfig 10.8.0.6 255.255.255.0,ifconfig-ipv6 fd00::2/64 fd00::1,dhcp-option DNS 192.0.2.53,"
                  "dhcp-option DNS 2001:db8::53,dhcp-option DOMAIN x,dhcp-option dns 198.51.100.9,"
                  "data-ciphers :AES-256-GCM:,cipher A,cipher AES-128-GCM,peer-id 0,ping 10,push-continuation 2,"
                  "auth-token-user dXNlcg,redirect-gateway def1") +
      std::string("\0\0", 2));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Routes.size(), 1u);
  EXPECT_EQ(r->Routes[0].String(), "10.0.0.0/8");
  ASSERT_EQ(r->Prefixes.size(), 2u);
  EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.6/24");
  EXPECT_EQ(r->Prefixes[1].String(), "fd00::2/64");
  ASSERT_EQ(r->DNS.size(), 2u);
  EXPECT_EQ(r->DataCiphers, std::vector<std::string>{"AES-256-GCM"});
  EXPECT_EQ(r->Cipher, "AES-128-GCM");
  EXPECT_EQ(r->PeerID, 0u);
  EXPECT_EQ(r->PushContinuation, 2);
  EXPECT_EQ(r->AuthTokenUser, "user");
  EXPECT_TRUE(r->Redirect);
  // A reply without options keeps the default peer id, the value that means none was pushed.
  EXPECT_EQ(parsePushReplyInner("PUSH_REPLY")->PeerID, 0xFFFFFFu);
}

// Pairs a message with the error it must give; an empty string marks one that must parse.
TEST(OpenVPNPush, RefusesBadValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"AUTH_FAILED", "unexpected openvpn push message \"AUTH_FAILED\""},
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", ""},
      {"PUSH_REPLY,ifconfig fd00::1 255.255.255.0", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,peer-id 16777216",
       "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
      {"PUSH_REPLY,push-continuation 3", "invalid push-continuation \"3\""},
      {"PUSH_REPLY,push-continuation", "invalid push-continuation"},
      {"PUSH_REPLY,auth-token-user !!", "decode auth-token-user: illegal base64 data at input byte 0"},
  };
  for (const auto& [text, want] : cases) {
    auto r = parsePushReplyInner(text);
    EXPECT_EQ(r ? "" : r.error().Message(), want) << text;
  }
  EXPECT_EQ(parsePushReplyInner("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5")->Prefixes[0].String(), "10.8.0.6/32");
}

TEST(OpenVPNPush, ControlMessagesAndContinuation) {
  // One whole reply followed by the start of another, which must come back untouched as the rest.
  Bytes two = B("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0");
  two.push_back(0);
  const Bytes part = B("PUSH_REP");
  two.insert(two.end(), part.begin(), part.end());
  auto t = takePushReply(two);
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.rest, part);

  Bytes cont = B("PUSH_REPLY,push-continuation 2,route 10.0.0.0 255.0.0.0");
  cont.push_back(0);
  auto first = takePushReply(cont);
  EXPECT_FALSE(first.complete);
  ASSERT_TRUE(first.reply);
  Bytes last = B("PUSH_REPLY,push-continuation 1,route 10.9.0.0 255.255.0.0");
  last.push_back(0);
  cont.insert(cont.end(), last.begin(), last.end());
  // With both parts in one buffer the second decides, so its push-continuation 1 completes the
  // reply. The route of the first part stays in front.
  auto both = takePushReply(cont);
  ASSERT_TRUE(both.complete);
  ASSERT_EQ(both.reply->Routes.size(), 2u);
  EXPECT_EQ(both.reply->Routes[0].String(), "10.0.0.0/8");

  // A full reply follows the failure in the same buffer, yet no record may come back.
  Bytes failed = B("AUTH_FAILED,bad password");
  failed.push_back(0);
  failed.insert(failed.end(), two.begin(), two.end());
  EXPECT_FALSE(takePushReply(failed).reply);
  EXPECT_EQ(controlMessageError(failed)->Message(), "openvpn authentication failed: AUTH_FAILED,bad password");
  // Messages are matched by prefix, so HALTED counts as HALT and the error quotes the text as
  // sent.
  Bytes halted = B("HALTED now");
  halted.push_back(0);
  EXPECT_EQ(controlMessageError(halted)->Message(), "openvpn server terminated the control session: HALTED now");

  // 300 lies below the cap and is kept. The twenty nines exceed what 64 bits can hold, so the cap
  // of 1800 applies, and a notice with no timeout field gets 60.
  EXPECT_EQ(parseAuthPendingTimeout("AUTH_PENDING,timeout 300")->AuthPendingTimeout, std::chrono::seconds(300));
  EXPECT_EQ(parseAuthPendingTimeout("AUTH_PENDING,timeout 99999999999999999999")->AuthPendingTimeout,
            std::chrono::seconds(1800));
  EXPECT_EQ(parseAuthPendingTimeout("AUTH_PENDING")->AuthPendingTimeout, std::chrono::seconds(60));

  // 1048570 bytes plus 6 reach the limit of 1048576 exactly and are accepted; one byte more is
  // refused.
  Bytes big(kTLSControlLimit - 6, 0);
  EXPECT_TRUE(appendTLSControl(big, Bytes(6, 0)));
  EXPECT_EQ(appendTLSControl(big, Bytes(1, 0)).error().Message(), "openvpn TLS control buffer exceeds 1048576 bytes");
}

}  // namespace
}  // namespace zelk::transport::openvpn
