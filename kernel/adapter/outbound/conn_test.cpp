/*
 * Checks the connections that adapters hand out and the wrapper that closes an adapter once nobody
 * uses it any more. The connection tests put no-op streams and packet connections into NewConn and
 * NewPacketConn and read back chains, destination and local address. The auto-close tests put a
 * FakeAdapter behind NewAutoCloseProxyAdapter and watch its close counter while the wrapper and
 * its connections are let go in a chosen order. Coroutines run to their end through RunTask, so
 * each check sees a finished result.
 */
#include "kernel/adapter/outbound/conn.h"

#include <gtest/gtest.h>

#include "kernel/adapter/outbound/auto_close.h"
#include "kernel/adapter/outbound/base.h"
#include "kernel/adapter/outbound/reject.h"
#include "kernel/common/net/deadline/deadline.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

using zelk::testing::RunTask;

// An adapter named without a provider still takes part in the provider chain, as an empty entry.
BaseOption Named(std::string name, std::string addr = {}, std::string provider = {}) {
  BaseOption o;
  o.Name = std::move(name);
  o.Addr = std::move(addr);
  o.ProviderName = std::move(provider);
  return o;
}

// An adapter whose dials hand out REJECT's connections (or fail), counting its closes.
class FakeAdapter final : public Base {
 public:
  // With `fail` set both dials return before a connection exists, so the wrapper has nothing to
  // tie its lifetime to.
  explicit FakeAdapter(BaseOption o, bool fail = false) : Base(std::move(o)), fail_(fail) {}
  netio::Task<Result<api::ConnPtr>> DialContext(Context, api::MetadataPtr) override {
    if (fail_) co_return Fail(Error("dial failed"));
    co_return NewConn(NewNopConn(), *this);
  }
  netio::Task<Result<api::PacketConnPtr>> ListenPacketContext(Context, api::MetadataPtr) override {
    if (fail_) co_return Fail(Error("listen failed"));
    co_return NewPacketConn(NewNopPacketConn(), *this);
  }
  // Fails on purpose: the error text lets a test tell a remembered result from a fresh success.
  Result<void> Close() override {
    ++closes;
    return Fail(Error("closed with an error"));
  }
  int closes = 0;

 private:
  bool fail_;
};

// Both chains get one entry per adapter, even for an empty provider name, so the same index means
// the same hop in each.
TEST(ConnTest, ChainsGrowWithEachAdapter) {
  auto inner = NewBase(Named("hk-01", "hk.example:443", "sub"));
  auto group = NewBase(Named("Proxy"));
  auto c = NewConn(NewNopConn(), *inner);
  c->AppendToChains(*group);
  EXPECT_EQ(c->Chains(), (api::Chain{"hk-01", "Proxy"}));
  EXPECT_EQ(c->ProviderChains(), (api::Chain{"sub", ""}));
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
  EXPECT_NE(c->Upstream(), nullptr);
}

// The fallback takes the host part of the adapter's address: "[2001:db8::1]:443" gives
// "2001:db8::1".
TEST(ConnTest, RemoteDestinationFallsBackToTheServerHost) {
  auto adapter = NewBase(Named("v6", "[2001:db8::1]:443"));
  // No remote address: the server's host, brackets removed.
  EXPECT_EQ(NewConn(NewNopConn(), *adapter)->RemoteDestination(), "2001:db8::1");
  // A pipe end has an address without host: the same.
  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(NewConn(a, *adapter)->RemoteDestination(), "2001:db8::1");
  // An address that can't be split into host and port gives an empty destination, not the raw
  // text.
  auto unsplittable = NewBase(Named("x", "no-port"));
  EXPECT_EQ(NewConn(NewNopConn(), *unsplittable)->RemoteDestination(), "");
}

TEST(ConnTest, PacketConnsHaveTheirOwnLocalAddress) {
  auto adapter = NewBase(Named("udp-out", "server.example:53"));
  auto a = NewPacketConn(NewNopPacketConn(), *adapter);
  auto b = NewPacketConn(NewNopPacketConn(), *adapter);
  EXPECT_EQ(a->LocalAddr().network, "udp-out");
  EXPECT_EQ(b->LocalAddr().network, "udp-out");
  EXPECT_NE(a->LocalAddr().String(), b->LocalAddr().String());
  auto custom = CustomLocalAddr(*a);
  ASSERT_TRUE(custom);
  // This is the no-op connection's own address, which LocalAddr() no longer shows.
  EXPECT_EQ(custom->RawAddr().String(), "0.0.0.0:0");
  EXPECT_EQ(a->RemoteDestination(), "server.example");
  EXPECT_EQ(a->Chains(), api::Chain{"udp-out"});
}

TEST(ConnTest, PacketConnResolvesThroughItsAdapter) {
  auto reject = NewReject();
  auto pc = NewPacketConn(NewNopPacketConn(), *reject);
  auto md = std::make_shared<api::Metadata>();
  ASSERT_TRUE(RunTask([&]() { return pc->ResolveUDP(Context::Background(), md); }));
  EXPECT_EQ(api::IPString(md->DstIP), "0.0.0.0");
}

TEST(AutoCloseTest, ExplicitCloseRunsOnceAndKeepsItsResult) {
  auto inner = std::make_shared<FakeAdapter>(Named("old"));
  auto wrapped = NewAutoCloseProxyAdapter(inner);
  auto first = wrapped->Close();
  auto second = wrapped->Close();
  wrapped.reset();  // no second close when the last holder goes
  EXPECT_EQ(inner->closes, 1);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // Both calls carry the inner adapter's error although it ran once: the second gets the stored
  // result.
  EXPECT_EQ(first.error().Message(), "closed with an error");
  EXPECT_EQ(second.error().Message(), "closed with an error");
}

TEST(AutoCloseTest, ClosesAfterTheLastConnectionGoes) {
  auto inner = std::make_shared<FakeAdapter>(Named("old"));
  auto wrapped = NewAutoCloseProxyAdapter(inner);
  auto md = std::make_shared<api::Metadata>();
  auto c = RunTask([&]() { return wrapped->DialContext(Context::Background(), md); });
  auto pc = RunTask([&]() { return wrapped->ListenPacketContext(Context::Background(), md); });
  ASSERT_TRUE(c);
  ASSERT_TRUE(pc);
  wrapped.reset();  // the proxy let go; the connections still hold the wrapper
  EXPECT_EQ(inner->closes, 0);
  // `c` is a Result around a shared pointer, so this drops the connection itself. The packet
  // connection still holds the wrapper, and the count has to stay 0 until that goes too.
  c->reset();
  EXPECT_EQ(inner->closes, 0);
  pc->reset();
  EXPECT_EQ(inner->closes, 1);
}

TEST(AutoCloseTest, FailedDialTakesNoReference) {
  auto inner = std::make_shared<FakeAdapter>(Named("broken"), true);
  auto wrapped = NewAutoCloseProxyAdapter(inner);
  auto md = std::make_shared<api::Metadata>();
  auto c = RunTask([&]() { return wrapped->DialContext(Context::Background(), md); });
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial failed");
  // One holder, the local variable: a failed dial must not keep the adapter alive.
  EXPECT_EQ(wrapped.use_count(), 1);
  EXPECT_EQ(wrapped->Name(), "broken");
}

}  // namespace
}  // namespace zelk::outbound
