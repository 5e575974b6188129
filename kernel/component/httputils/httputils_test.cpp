/*
 * Checks how addresses reach a NetAddr from a server's request and from a client's trace hook, and
 * which shutdown calls CloseTransport makes. The tests use literal addresses and call the hooks by
 * hand, so no socket or HTTP client is involved. The small transport classes record the calls they
 * get.
 */
#include "kernel/component/httputils/httputils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::httputils {
namespace {

using boost::asio::ip::make_address;

netio::Addr Tcp(const char* ip, uint16_t port) { return netio::Addr::FromIP("tcp", make_address(ip), port); }

TEST(SetAddrFromRequestTest, RemoteAddressText) {
  struct Case {
    const char* text;
    std::optional<netio::Addr> want;  // nullopt: left unchanged
  } cases[] = {
      {"[::ffff:192.0.2.1]:8080", Tcp("192.0.2.1", 8080)},
      {"192.0.2.9:1", Tcp("192.0.2.9", 1)},
      {"[2001:db8::1]:443", Tcp("2001:db8::1", 443)},
      {"", std::nullopt},
      {"192.0.2.1", std::nullopt},       // no port
      {"2001:db8::1:80", std::nullopt},  // colons without brackets
      {"example.org:80", std::nullopt},  // not an IP
  };
  // Refused texts must leave this value in place; if the test started from an empty address, a
  // wrong reset would go unnoticed.
  const netio::Addr before = Tcp("10.9.9.9", 9);
  for (const auto& c : cases) {
    NetAddr na;
    na.SetRemoteAddr(before);
    SetAddrFromRequest(na, RequestAddrs{c.text, std::nullopt});
    EXPECT_EQ(na.RemoteAddr(), c.want.value_or(before)) << c.text;
    EXPECT_FALSE(na.LocalAddr().IsValid()) << c.text;
  }
  // Checks the form and not just equality: the mapped address must be stored as real IPv4, which
  // also decides how it prints.
  NetAddr mapped;
  SetAddrFromRequest(mapped, RequestAddrs{"[::ffff:192.0.2.1]:8080", std::nullopt});
  ASSERT_TRUE(mapped.RemoteAddr().ip.has_value());
  EXPECT_TRUE(mapped.RemoteAddr().ip->is_v4());
  EXPECT_EQ(mapped.RemoteAddr().String(), "192.0.2.1:8080");
}

TEST(SetAddrFromRequestTest, LocalAddressFromServer) {
  NetAddr na;
  na.SetLocalAddr(Tcp("10.0.0.1", 1));
  // Neither field offers anything here, so the earlier local address must survive.
  SetAddrFromRequest(na, RequestAddrs{"", std::nullopt});
  EXPECT_EQ(na.LocalAddr(), Tcp("10.0.0.1", 1));
  SetAddrFromRequest(na, RequestAddrs{"127.0.0.1:5000", Tcp("127.0.0.1", 443)});
  EXPECT_EQ(na.LocalAddr(), Tcp("127.0.0.1", 443));
  EXPECT_EQ(na.RemoteAddr(), Tcp("127.0.0.1", 5000));
}

TEST(NewAddrContextTest, GotConnRecordsAddresses) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto na = std::make_shared<NetAddr>();
  RequestContext rc = NewAddrContext(na, parent);
  // Building the context stores nothing; the addresses arrive when the hook runs.
  EXPECT_FALSE(na->RemoteAddr().IsValid());
  RunGotConn(rc, GotConnInfo{Tcp("127.0.0.1", 40000), Tcp("127.0.0.1", 443), false});
  EXPECT_EQ(na->LocalAddr(), Tcp("127.0.0.1", 40000));
  EXPECT_EQ(na->RemoteAddr(), Tcp("127.0.0.1", 443));
  // A reused connection for a later request overwrites them.
  RunGotConn(rc, GotConnInfo{Tcp("127.0.0.1", 40001), Tcp("127.0.0.2", 443), true});
  EXPECT_EQ(na->LocalAddr(), Tcp("127.0.0.1", 40001));
  EXPECT_EQ(na->RemoteAddr(), Tcp("127.0.0.2", 443));
  // Derived from the parent: its cancellation reaches the request.
  EXPECT_FALSE(rc.ctx.Done());
  // rc.ctx is checked on both sides of the cancel, so a context that was done from the start would
  // fail the test too.
  cancel();
  EXPECT_TRUE(rc.ctx.Done());
}

TEST(NewAddrContextTest, HooksCompose) {
  std::vector<std::string> order;
  auto na = std::make_shared<NetAddr>();
  RequestContext rc = NewAddrContext(na, Context::Background());
  // Added second, this hook runs first; the check of na below shows that the wrapping kept the
  // older hook.
  rc = WithClientTrace(rc, ClientTrace{[&](const GotConnInfo& info) {
                         order.push_back("signal");
                         EXPECT_EQ(info.RemoteAddr, Tcp("127.0.0.1", 8443));
                       }});
  RunGotConn(rc, GotConnInfo{Tcp("127.0.0.1", 1), Tcp("127.0.0.1", 8443), false});
  EXPECT_EQ(order, std::vector<std::string>{"signal"});
  EXPECT_EQ(na->RemoteAddr(), Tcp("127.0.0.1", 8443));

  // A default context has a null trace, which RunGotConn must accept.
  RunGotConn(RequestContext{}, GotConnInfo{});  // no hooks: nothing to run
}

class FullTransport : public IdleConnectionsCloser, public Http2ConnectionsCloser, public TransportCloser {
 public:
  void CloseIdleConnections() override { calls.push_back("idle"); }
  void CloseHttp2Connections() override { calls.push_back("h2"); }
  Result<void> Close() override {
    calls.push_back("close");
    // CloseTransport drops this error, so returning one shows that a failed close is tolerated.
    return Fail(Error("already closed"));
  }
  std::vector<std::string> calls;
};

class IdleOnly : public IdleConnectionsCloser {
 public:
  void CloseIdleConnections() override { ++idle; }
  int idle = 0;
};

// A wrapper that offers only the request operation.
class OnlyRoundTripper {
 public:
  virtual ~OnlyRoundTripper() = default;
  virtual int RoundTrip() { return 0; }
};

TEST(CloseTransportTest, ClosesWhatTheTransportOffersInOrder) {
  FullTransport full;
  CloseTransport(full);
  EXPECT_EQ(full.calls, (std::vector<std::string>{"idle", "h2", "close"}));

  auto idle = std::make_shared<IdleOnly>();
  CloseTransport(idle);
  EXPECT_EQ(idle->idle, 1);

  OnlyRoundTripper only;
  // Compiles because the class has virtual functions: CloseTransport requires a polymorphic type
  // for its dynamic casts.
  CloseTransport(only);  // nothing offered, nothing done

  // Seen through a base that offers none of the operations itself.
  class Wrapped : public OnlyRoundTripper, public TransportCloser {
   public:
    Result<void> Close() override {
      closed = true;
      return {};
    }
    bool closed = false;
  } wrapped;
  // The static type is now OnlyRoundTripper, so only a cast at run time, across to the sibling
  // base, can find Close.
  OnlyRoundTripper& base = wrapped;
  CloseTransport(base);
  EXPECT_TRUE(wrapped.closed);

  // A null shared pointer is accepted and ignored.
  CloseTransport(std::shared_ptr<FullTransport>());
}

}  // namespace
}  // namespace zelk::httputils
