#include "kernel/listener/sing_tun/handler.h"

#include <gtest/gtest.h>

namespace zelk::listener::sing_tun {
namespace {

std::shared_ptr<ListenerHandler> WithEntries(std::vector<std::string> entries) {
  ListenerHandler::Options o;
  o.dnsAddrPorts = *config::ParseDNSHijack(entries);
  o.inet4Address = {{*netio::ParseIP("198.18.0.1"), 30}};
  return std::make_shared<ListenerHandler>(std::move(o));
}

TEST(TunFlowHandler, HijackEntriesMatchAsConfigured) {
  struct Case {
    std::vector<std::string> entries;
    const char* ip;
    uint16_t port;
    bool hijacked;
  } cases[] = {
      {{"0.0.0.0:53"}, "8.8.8.8", 53, true},
      {{"0.0.0.0:53"}, "2001:db8::1", 53, true},
      {{"0.0.0.0:53"}, "8.8.8.8", 5353, false},
      {{"0.0.0.0:5353"}, "1.1.1.1", 53, true},
      {{"0.0.0.0:5353"}, "0.0.0.0", 5353, true},
      {{"0.0.0.0:5353"}, "1.1.1.1", 5353, false},
      {{"10.0.0.1:53"}, "10.0.0.1", 53, true},
      {{"10.0.0.1:53"}, "10.0.0.2", 53, false},
      {{}, "198.18.0.2", 53, false},  // the built-in address is added by the listener
  };
  for (const auto& c : cases) {
    auto h = WithEntries(c.entries);
    EXPECT_EQ(h->ShouldHijackDns(*netio::ParseIP(c.ip), c.port), c.hijacked)
        << (c.entries.empty() ? "" : c.entries[0]) << " " << c.ip << ":" << c.port;
  }
}

TEST(TunFlowHandler, PingsToTheDevicePrefixAreAnsweredAndTheCopyKeepsTheRules) {
  auto h = WithEntries({"10.0.0.1:53"});
  EXPECT_TRUE(h->AnswerPing(*netio::ParseIP("198.18.0.1"), *netio::ParseIP("198.18.0.2")));
  EXPECT_FALSE(h->AnswerPing(*netio::ParseIP("198.18.0.1"), *netio::ParseIP("9.9.9.9")));
  auto redir = h->TypeMutation(api::Type::Redir);
  EXPECT_TRUE(redir->ShouldHijackDns(*netio::ParseIP("10.0.0.1"), 53));
  EXPECT_TRUE(redir->skipPingForwardingByAddr(*netio::ParseIP("198.18.0.3")));
}

}  // namespace
}  // namespace zelk::listener::sing_tun
