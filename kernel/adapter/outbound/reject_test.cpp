/*
 * Runs the refusing and rematching outbounds as coroutines and checks what a caller sees: adapter
 * identity, ended streams, swallowed datagrams and changed metadata. RunTask drives the dials,
 * while ReadBufferEndsWithin runs its own event loop with a time limit, as a drop read can outlast
 * a test. The rematch cases compare metadata before and after a dial, because that change is the
 * adapter's real effect.
 */
#include "kernel/adapter/outbound/reject.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <nlohmann/json.hpp>

#include "kernel/adapter/outbound/rematch.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

using namespace std::chrono_literals;
using zelk::testing::RunTask;

TEST(RejectTest, BuiltInsAndConfigured) {
  // Provider, TFO and interface are filled in so that the empty ProxyInfo expected below shows
  // they were not carried over.
  RejectOption opt;
  opt.Name = "block";
  opt.ProviderName = "sub";
  opt.TFO = true;
  opt.Interface = "eth0";
  struct Case {
    std::shared_ptr<Reject> r;
    const char* name;
    api::AdapterType tp;
    const char* json;
  } cases[] = {
      {NewReject(), "REJECT", api::AdapterType::Reject, "Reject"},
      {NewRejectDrop(), "REJECT-DROP", api::AdapterType::RejectDrop, "RejectDrop"},
      {NewPass(), "PASS", api::AdapterType::Pass, "Pass"},
      {NewPassRule(), "PASS-RULE", api::AdapterType::PassRule, "PassRule"},
      {NewRejectWithOption(opt), "block", api::AdapterType::Reject, "Reject"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r->Name(), c.name);
    EXPECT_EQ(c.r->Type(), c.tp);
    EXPECT_TRUE(c.r->SupportUDP());
    EXPECT_FALSE(c.r->IsL3Protocol(api::Metadata()));
    EXPECT_EQ(nlohmann::json::parse(*c.r->MarshalJSON())["type"], c.json);
    EXPECT_EQ(c.r->ProxyInfo(), api::ProxyInfo{}) << "common keys change nothing";
  }
}

TEST(RejectTest, StreamsEndAtOnce) {
  // REJECT-DROP belongs in this list because only its ReadBuffer waits; Read and Write are
  // inherited from the ended stream.
  for (auto r : {NewReject(), NewRejectDrop(), NewPass()}) {
    RunTask([r]() -> netio::Task<void> {
      auto c = co_await r->DialContext(Context::Background(), std::make_shared<api::Metadata>());
      // Plain ASSERT macros use `return`, which a coroutine can't contain, hence the CO_ variants
      // inside tasks.
      CO_ASSERT_TRUE(c);
      EXPECT_EQ((*c)->Chains(), api::Chain{r->Name()});
      std::array<std::byte, 8> buf{};
      auto n = co_await (*c)->Read(buf);
      CO_ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Kind(), ErrorKind::kEof);
      auto w = co_await (*c)->Write(buf);
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Kind(), ErrorKind::kEof);
      EXPECT_TRUE((*c)->SetReadDeadline(Clock::now()));
      EXPECT_TRUE((*c)->Close());
    });
  }
}

// Whether the pooled-buffer read of a connection ends within `wait`.
bool ReadBufferEndsWithin(netio::ConnPtr c, Duration wait) {
  boost::asio::io_context io;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&, c]() -> netio::Task<void> {
        auto b = buf::Buffer::New(64);
        auto r = co_await c->ReadBuffer(b);
        // Only an end-of-stream error counts, so a read that returned data or failed otherwise
        // gives false too.
        ended = !r && r.error().Kind() == ErrorKind::kEof;
      },
      boost::asio::detached);
  // run_for returns early once the coroutine is done, so a 5 s limit costs about 100 ms for a 100
  // ms wait. On a timeout the pending read is destroyed with `io` and `ended` stays false.
  io.run_for(wait);
  return ended;
}

TEST(RejectTest, PooledReadOfRejectEndsAtOnceButDropWaits) {
  auto md = std::make_shared<api::Metadata>();
  auto rejecter = NewReject();
  auto dropper = NewRejectDrop();
  auto reject = RunTask([&]() { return rejecter->DialContext(Context::Background(), md); });
  // This connection is dialled in one task and read under another event loop, which works because
  // dropConn takes its timer's executor at read time.
  auto drop = RunTask([&]() { return dropper->DialContext(Context::Background(), md); });
  ASSERT_TRUE(reject);
  ASSERT_TRUE(drop);
  EXPECT_TRUE(ReadBufferEndsWithin(*reject, 2s));
  // 200 ms of silence is enough here; the 60 s length is checked through the constant, and a 100
  // ms connection below proves that the wait does end.
  EXPECT_FALSE(ReadBufferEndsWithin(*drop, 200ms));
  EXPECT_EQ(kDropTime, 60s);
  // The wait ends with end of stream, after the drop time and not before.
  auto start = Clock::now();
  EXPECT_TRUE(ReadBufferEndsWithin(NewDropConn(100ms), 5s));
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(RejectTest, DatagramsAreSwallowed) {
  for (auto r : {NewReject(), NewRejectDrop()}) {
    RunTask([r]() -> netio::Task<void> {
      auto md = std::make_shared<api::Metadata>();
      md->NetWork = api::NetWork::UDP;
      md->Host = "no-ip.example";
      auto pc = co_await r->ListenPacketContext(Context::Background(), md);
      CO_ASSERT_TRUE(pc);
      EXPECT_EQ(api::IPString(md->DstIP), "0.0.0.0");
      std::array<std::byte, 100> data{};
      auto w = co_await (*pc)->WriteTo(data, netio::Addr::FromFqdn("udp", "x.example", 53));
      CO_ASSERT_TRUE(w);
      EXPECT_EQ(*w, data.size());
      auto rd = co_await (*pc)->ReadFrom(data);
      CO_ASSERT_FALSE(rd);
      EXPECT_EQ(rd.error().Kind(), ErrorKind::kEof);
      auto wr = co_await (*pc)->WaitReadFrom();
      CO_ASSERT_FALSE(wr);
      EXPECT_EQ(wr.error().Kind(), ErrorKind::kEof);

      // A destination that already has an address must come through unchanged.
      auto with_ip = std::make_shared<api::Metadata>();
      with_ip->DstIP = boost::asio::ip::make_address("192.0.2.3");
      CO_ASSERT_TRUE(co_await r->ListenPacketContext(Context::Background(), with_ip));
      EXPECT_EQ(api::IPString(with_ip->DstIP), "192.0.2.3");
    });
  }
}

TEST(RematchTest, NeedsATarget) {
  RematchOption o;
  o.Name = "again";
  auto r = NewRematch(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rematch again requires at least one of target-rematch-name or target-sub-rule");
}

TEST(RematchTest, UpdatesOnlyThePresentFields) {
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> sub;
    std::string wantName;
    std::string wantRules;
  } cases[] = {
      {"stage-2", std::nullopt, "stage-2", "old-rules"},
      {std::nullopt, "inner", "old-name", "inner"},
      {"", "inner", "", "inner"},  // an empty name clears it
  };
  // In the first case only the name is present, so "old-name" becomes "stage-2" and "old-rules"
  // stays.
  for (const auto& c : cases) {
    RematchOption o;
    o.Name = "rm";
    o.ProviderName = "sub";
    o.TargetRematchName = c.name;
    o.TargetSubRule = c.sub;
    auto rm = NewRematch(o);
    ASSERT_TRUE(rm);
    EXPECT_EQ((*rm)->Type(), api::AdapterType::Rematch);
    EXPECT_EQ(nlohmann::json::parse(*(*rm)->MarshalJSON())["type"], "Rematch");
    // Metadata is rebuilt for each transport, so the packet path can't pass on labels left by the
    // stream path.
    for (bool udp : {false, true}) {
      auto md = std::make_shared<api::Metadata>();
      md->RematchName = "old-name";
      md->SpecialRules = "old-rules";
      RunTask([&]() -> netio::Task<void> {
        if (udp) {
          auto pc = co_await (*rm)->ListenPacketContext(Context::Background(), md);
          CO_ASSERT_TRUE(pc);
          std::array<std::byte, 4> d{};
          auto w = co_await (*pc)->WriteTo(d, netio::Addr{});
          // A failed write reads as 0 here and so fails the comparison with 4.
          EXPECT_EQ(w.value_or(0), 4u);
        } else {
          auto c = co_await (*rm)->DialContext(Context::Background(), md);
          CO_ASSERT_TRUE(c);
          // Unlike a configured reject, a rematch keeps its provider name.
          EXPECT_EQ((*c)->ProviderChains(), api::Chain{"sub"});
          std::array<std::byte, 4> d{};
          auto n = co_await (*c)->Read(d);
          EXPECT_FALSE(n);
        }
      });
      EXPECT_EQ(md->RematchName, c.wantName);
      EXPECT_EQ(md->SpecialRules, c.wantRules);
    }
  }
}

TEST(RematchTest, DecodesPresentAndAbsentTargets) {
  structure::Map m;
  m.Set(structure::Value("name"), structure::Value(std::string("rm")));
  m.Set(structure::Value("target-rematch-name"), structure::Value(std::string("")));
  RematchOption o;
  ASSERT_TRUE(structure::ProxyDecoder().Decode(m, &o));
  // An empty string decodes to a present optional and a missing key to nullopt, the difference on
  // which Update's choice between clearing and keeping rests.
  EXPECT_EQ(o.TargetRematchName, std::optional<std::string>(""));
  EXPECT_FALSE(o.TargetSubRule);
}

}  // namespace
}  // namespace zelk::outbound
