/*
 * Checks the direct path end to end over loopback: a DNSDialer with an empty name dials through
 * the kernel dialer installed in its tunnel, and the host name is looked up by the resolver it was
 * given.
 */
#include "kernel/tunnel/kernel_dialer.h"

#include <gtest/gtest.h>

#include "kernel/common/netio/tcp.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/tunnel/dns_dialer.h"

namespace zelk::tunnel {
namespace {

class OneAnswer final : public Resolver {
 public:
  netio::Task<Result<netio::IPAddr>> ResolveIP(Context, std::string host) override {
    asked.push_back(host);
    co_return *netio::ParseIP("127.0.0.1");
  }
  std::vector<std::string> asked;
};

TEST(KernelDialerTest, TheTunnelsDnsDialerDialsDirectlyThroughIt) {
  auto t = std::make_shared<Tunnel>();
  InstallKernelDialer(*t);
  ASSERT_NE(t->GetKernelDialer(), nullptr);
  auto resolver = std::make_shared<OneAnswer>();
  DNSDialer dns(resolver, nullptr, "", t);
  auto got = zelk::testing::RunTask([&]() -> netio::Task<std::string> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port; the dial below reads it from LocalAddr.
    auto l = netio::ListenTCP(ex, *netio::ParseAddrPort("tcp", "127.0.0.1:0"));
    if (!l) co_return "listen failed";
    auto conn = co_await dns.DialContext(Context(), "tcp", "dns.test:" + std::to_string((*l)->LocalAddr().port));
    if (!conn) co_return conn.error().Message();
    auto accepted = co_await (*l)->Accept();
    const std::string remote = (*conn)->RemoteAddr().String();
    (void)(*conn)->Close();
    if (accepted) (void)accepted->conn->Close();
    (void)(*l)->Close();
    co_return remote;
  });
  EXPECT_EQ(got.substr(0, 10), "127.0.0.1:") << got;
  EXPECT_EQ(resolver->asked, std::vector<std::string>{"dns.test"});
}

}  // namespace
}  // namespace zelk::tunnel
