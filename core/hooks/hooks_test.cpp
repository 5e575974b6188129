#include "core/hooks/hooks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/common/update_claims.h"
#include "core/message/message.h"
#include "kernel/adapter/proxy.h"
#include "kernel/adapter/test_support.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/statistic/manager.h"

namespace zelk::core {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The process's queues have one batcher for the life of the process: here it runs on one
// context for the whole test binary, which each call drives for a while.
Json* g_sink = nullptr;

boost::asio::io_context& BatcherContext() {
  static auto* io = [] {
    auto* ctx = new boost::asio::io_context();
    boost::asio::co_spawn(boost::asio::make_strand(*ctx),
                          MessageQueues::Instance().runMessageBatcher([](std::string payload) -> netio::Task<void> {
                            for (auto& m : Json::parse(payload)["arguments"]) {
                              if (g_sink) g_sink->push_back(m);
                            }
                            co_return;
                          }),
                          boost::asio::detached);
    return ctx;
  }();
  return *io;
}

// Every message the process's batcher sends within `duration`, in order.
Json Pushed(std::chrono::milliseconds duration) {
  Json all = Json::array();
  g_sink = &all;
  BatcherContext().run_for(duration);
  g_sink = nullptr;
  return all;
}

// The messages the batcher sends until `want` have arrived (a loaded machine may hold the
// batch window up for a long time), plus whatever follows within a short while.
Json Pushed(size_t want) {
  Json all = Json::array();
  g_sink = &all;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (all.size() < want && std::chrono::steady_clock::now() < until) {
    BatcherContext().run_for(10ms);
  }
  BatcherContext().run_for(30ms);
  g_sink = nullptr;
  return all;
}

class KernelHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    installKernelHooks();
    (void)Pushed(20ms);  // nothing left over from another test
  }
};

TEST_F(KernelHooks, InstallFillsEverySlot) {
  EXPECT_TRUE(adapter::DelayHook.Load());
  EXPECT_TRUE(ProviderLoadedHook.Load());
  EXPECT_TRUE(GeoStatusHook.Load());
  EXPECT_TRUE(statistic::TrackerJoinHook.Load());
}

TEST_F(KernelHooks, UrlTestsAndProviderLoadsBecomeMessages) {
  adapter::DelayHook.Load()("https://t.example/204", "node-a", 0);
  adapter::DelayHook.Load()("https://t.example/204", "node-b", 120);
  ProviderLoadedHook.Load()("subscription");
  EXPECT_EQ(Pushed(3), Json::parse(R"([
    {"type":"loaded","data":"subscription"},
    {"type":"delay","data":{"url":"https://t.example/204","name":"node-a","value":-1}},
    {"type":"delay","data":{"url":"https://t.example/204","name":"node-b","value":120}}])"));
}

TEST_F(KernelHooks, AUrlTestThroughAProxyPushesItsDelay) {
  adapter::testing::TestHttpServer server({.delay = std::chrono::milliseconds(2)});
  auto proxy = adapter::NewProxy(std::make_shared<adapter::testing::TestAdapter>("node-c"));
  const std::string url = server.Url("http");
  auto delay = zelk::testing::RunTask(
      [&]() -> netio::Task<Result<uint16_t>> { co_return co_await proxy->URLTest(Context::Background(), url, {}); });
  ASSERT_TRUE(delay) << delay.error().Message();
  EXPECT_EQ(Pushed(1),
            Json::array({{{"type", "delay"}, {"data", {{"url", url}, {"name", "node-c"}, {"value", *delay}}}}}));
}

// A tracker as the join hook sees it: only its record matters here.
class RecordOnly final : public statistic::Tracker {
 public:
  explicit RecordOnly(statistic::TrackerInfoPtr info) : info_(std::move(info)) {}
  void AppendToChains(const api::ProxyAdapter&) override {}
  api::Chain Chains() const override { return info_ ? info_->Chain : api::Chain{}; }
  Result<void> Close() override { return {}; }
  const std::string& ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  api::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return {}; }

 private:
  statistic::TrackerInfoPtr info_;
  std::string id_ = "record";
};

// A new connection's request event carries its record with the counters of the moment the
// batch is sent, in the order the connections joined; a tracker without a record sends null.
TEST_F(KernelHooks, NewConnectionsPushTheirRecordsWhenTheBatchIsSent) {
  auto info = std::make_shared<statistic::TrackerInfo>();
  info->Metadata = std::make_shared<api::Metadata>();
  info->Metadata->Host = "caf\xc3\xa9.example";
  info->Metadata->Process = "bad\xff";
  info->Chain = {"DIRECT"};
  info->Rule = "Match";
  statistic::TrackerJoinHook.Load()(std::make_shared<RecordOnly>(info));
  statistic::TrackerJoinHook.Load()(std::make_shared<RecordOnly>(nullptr));
  info->UploadTotal.Store(42);  // counted after the join, before the batch goes

  const Json pushed = Pushed(2);
  ASSERT_EQ(pushed.size(), 2u) << pushed.dump();
  EXPECT_EQ(pushed[0]["type"], "request");
  EXPECT_EQ(pushed[0]["data"], Json::parse(statistic::MarshalJSON(*info)));
  EXPECT_EQ(pushed[0]["data"]["upload"], 42);
  EXPECT_EQ(pushed[0]["data"]["metadata"]["host"], "caf\xc3\xa9.example");
  EXPECT_EQ(pushed[0]["data"]["metadata"]["process"], "bad\xef\xbf\xbd");
  EXPECT_EQ(pushed[1], Json::parse(R"({"type":"request","data":null})"));
}

TEST_F(KernelHooks, GeoStatusClaimsForTheUpdaterAndReports) {
  auto& claims = UpdateClaims::Instance();
  auto hook = GeoStatusHook.Load();
  hook("GEOIP", true, false, std::nullopt);
  EXPECT_TRUE(claims.Held("geo:GEOIP"));
  EXPECT_FALSE(claims.claimUpdate("geo:GEOIP"));  // a method finds it busy
  hook("GEOIP", false, true, std::nullopt);
  EXPECT_FALSE(claims.Held("geo:GEOIP"));

  // A claim a method holds stays with the method.
  ASSERT_TRUE(claims.claimUpdate("geo:ASN"));
  hook("ASN", true, false, std::nullopt);
  hook("ASN", false, false, Error("download failed"));
  EXPECT_TRUE(claims.Held("geo:ASN"));
  claims.releaseUpdate("geo:ASN");

  EXPECT_EQ(Pushed(4), Json::parse(R"([
    {"type":"geoUpdate","data":{"type":"GEOIP","updating":true}},
    {"type":"geoUpdate","data":{"type":"GEOIP","updating":false,"skipped":true}},
    {"type":"geoUpdate","data":{"type":"ASN","updating":true}},
    {"type":"geoUpdate","data":{"type":"ASN","updating":false,"error":"download failed"}}])"));
}

}  // namespace
}  // namespace zelk::core
