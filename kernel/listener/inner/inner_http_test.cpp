// The HTTP client's requests through the tunnel, dialled as inner connections.
#include <gtest/gtest.h>

#include <mutex>

#include "kernel/common/net/relay.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/component/http/dial.h"
#include "kernel/component/http/http.h"
#include "kernel/component/resource/test_http_server.h"
#include "kernel/listener/inner/inner.h"

namespace zelk::http {
namespace {

using resource::testing::TestHttpServer;
using resource::testing::TestReply;
using resource::testing::TestRequest;
using resource::testing::TestRuntime;

// Get sends no special proxy, so the installed dial function alone decides whether a request
// enters a tunnel or goes out directly.
class HttpThroughTheTunnel : public ::testing::Test {
 protected:
  // A failed dial and a failed body read both come back as the failed Result, so a caller can't
  // tell them apart. The lambda may capture url by reference because Run hands back the
  // coroutine's result before Get returns.
  Result<std::string> Get(std::string url) {
    return rt_.Run([&]() -> netio::Task<Result<std::string>> {
      auto resp = co_await HttpRequest(Context::Background(), url, "get", {}, {});
      if (!resp) co_return Fail(resp.error());
      co_return co_await resp->ReadBody();
    });
  }
  TestRuntime rt_;
};

// A tunnel that records what enters it and either carries the connection to its destination
// or drops it, as the tunnel does for a proxy name it does not know.
class RecordingTunnel final : public api::Tunnel {
 public:
  explicit RecordingTunnel(bool carry) : carry_(carry) {}
  // The metadata is recorded before the connection is carried or closed, so a dropped connection
  // counts in Seen() too.
  netio::Task<void> HandleTCPConn(netio::ConnPtr conn, api::MetadataPtr metadata) override {
    {
      // The lock has a block of its own so that it is released before the first co_await. A
      // coroutine may resume on another thread, and a std::mutex must be unlocked by the thread
      // that locked it.
      std::lock_guard lock(mu_);
      seen_.push_back(*metadata);
    }
    if (!carry_) {
      (void)conn->Close();
      co_return;
    }
    auto out = co_await dialer::DialContext(Context::Background(), "tcp", metadata->RemoteAddress());
    if (!out) {
      (void)conn->Close();
      co_return;
    }
    co_await net::Relay(conn, *out);
  }
  void HandleUDPPacket(api::UDPPacketPtr packet, api::MetadataPtr) override { packet->Drop(); }
  api::NatTablePtr NatTable() override { return nullptr; }
  std::vector<api::Metadata> Seen() {
    // A copy is returned, so the test can inspect it while HandleTCPConn appends more.
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  bool carry_;
  std::mutex mu_;
  std::vector<api::Metadata> seen_;
};

// Ties the installed dial function to a scope. The lambda shares ownership of the tunnel, and the
// destructor installs nullptr so that later requests, also those of other tests, don't reach this
// tunnel.
struct InstalledForTest {
  explicit InstalledForTest(api::TunnelPtr t) {
    InstallTunnelDial([t](const boost::asio::any_io_executor& ex, const std::string& address,
                          const std::string& proxy) { return inner::HandleTcp(ex, t, address, proxy); });
  }
  ~InstalledForTest() { InstallTunnelDial(nullptr); }
};

TEST_F(HttpThroughTheTunnel, RequestsEnterTheInstalledTunnel) {
  TestHttpServer server(rt_, [](const TestRequest& req) { return TestReply{200, "OK", {}, req.target}; });
  // The tunnel is created outside the inner block because its record is read again after the dial
  // function is removed.
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  {
    InstalledForTest installed(tunnel);
    auto r = rt_.Run([&]() -> netio::Task<Result<std::string>> {
      auto resp =
          co_await HttpRequest(Context::Background(), server.Url("/via"), "GET", {}, {}, {WithSpecialProxy("Proxy A")});
      if (!resp) co_return Fail(resp.error());
      co_return co_await resp->ReadBody();
    });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, "/via");
    auto seen = tunnel->Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Type, api::Type::Inner);
    EXPECT_EQ(seen[0].SpecialProxy, "Proxy A");
    EXPECT_EQ(seen[0].RemoteAddress(), "127.0.0.1:" + std::to_string(server.Port()));
  }
  // Without a tunnel (before the first apply) the request goes out directly.
  ASSERT_TRUE(Get(server.Url("/direct")));
  // Still one connection here but two requests at the server, so the second request went around
  // the tunnel.
  EXPECT_EQ(tunnel->Seen().size(), 1u);
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(HttpThroughTheTunnel, ADroppedTunnelConnectionIsNotRetriedDirectly) {
  TestHttpServer server(rt_, [](const TestRequest&) { return TestReply{200, "OK", {}, "x"}; });
  auto tunnel = std::make_shared<RecordingTunnel>(false);
  InstalledForTest installed(tunnel);
  auto r = Get(server.Url("/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(tunnel->Seen().size(), 1u);
  // The empty request list is the real check: a fallback to a direct connection would have reached
  // the server even though the tunnel closed its end.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace zelk::http
