/*
 * Checks the geo method with fake operations and with the updater's own GEOSITE update. The
 * fixture's runtime runs the detached tasks, and the tests learn of their end by polling
 * UpdateClaims. Both the claims and the GeoStatusHook slot are process-wide, so a test has to
 * leave them as it found them.
 */
#include "core/hub/geo_methods.h"

#include <gtest/gtest.h>

#include <future>

#include "core/common/update_claims.h"
#include "core/hooks/hooks.h"
#include "kernel/component/resource/test_runtime.h"
#include "kernel/component/updater/updater.h"

namespace zelk::core {
namespace {

using resource::testing::TestRuntime;

class GeoMethodsTest : public ::testing::Test {
 protected:
  // Detached tasks need an executor to run on, so it is set before a test body can start an
  // update.
  GeoMethodsTest() { SetCallExecutor(rt_.runtime().Executor()); }
  // Waits until the claim is gone (the detached task ended).
  bool Released(const std::string& key) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (UpdateClaims::Instance().Held(key)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  TestRuntime rt_;
};

TEST_F(GeoMethodsTest, TheFourDatabasesAreKnownByExactName) {
  std::vector<std::string> names;
  for (const auto& [name, op] : geoUpdaters()) names.push_back(name);
  // The map is sorted by key, hence this order and not the one the table is written in.
  EXPECT_EQ(names, (std::vector<std::string>{"ASN", "GEOIP", "GEOSITE", "MMDB"}));
  EXPECT_EQ(startGeoUpdate("geoip"), "unknown geo resource: geoip");
}

TEST_F(GeoMethodsTest, UpdateRunsDetachedAndReleasesItsClaim) {
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::atomic<int> runs{0};
  std::map<std::string, GeoUpdateOperation> ops{
      {"ASN",
       [opened, &runs]() -> netio::Task<Result<void>> {
         ++runs;
         // Blocks until the test opens the gate, which keeps the claim held while the second start
         // is tried.
         opened.wait();
         co_return Fail(Error("can't download ASN database file: 404 Not Found"));
       }},
      {"MMDB", []() -> netio::Task<Result<void>> {
         throw std::runtime_error("fault");
         // The unreachable co_return makes the lambda a coroutine, so the throw comes out of
         // co_await and not out of the call itself.
         co_return Result<void>{};
       }}};
  EXPECT_EQ(startGeoUpdate("ASN", ops), "");
  EXPECT_TRUE(UpdateClaims::Instance().Held("geo:ASN"));
  EXPECT_EQ(startGeoUpdate("ASN", ops), "geo update already in progress: ASN");
  gate.set_value();
  EXPECT_TRUE(Released("geo:ASN"));
  // One run shows that the refused second start spawned nothing.
  EXPECT_EQ(runs.load(), 1);
  // A fault in the task is only logged, and the claim still goes.
  EXPECT_EQ(startGeoUpdate("MMDB", ops), "");
  EXPECT_TRUE(Released("geo:MMDB"));
}

TEST_F(GeoMethodsTest, MethodRoutesUpdaterReportsToTheCoreHook) {
  std::vector<std::string> seen;
  std::mutex mu;
  GeoStatusHook.Store([&](const std::string& name, bool updating, bool skipped, const std::optional<Error>& e) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{} {} {} {}", name, updating, skipped, e ? e->Message() : "-"));
  });
  const MethodHandler handler = updateGeoDataMethod();
  std::string sent;
  rt_.Run([&]() -> netio::Task<void> {
    MethodResponse resp("7", [&](std::string p) -> netio::Task<void> {
      sent = std::move(p);
      co_return;
    });
    co_await handler(MethodCall{"7", "updateGeoData", Json("nope")}, resp);
  });
  EXPECT_EQ(Json::parse(sent)["result"], "unknown geo resource: nope");
  // A single update with no URL fails at its download and reports both ends.
  auto r = rt_.Run([] { return updater::UpdateGeoSite(); });
  EXPECT_FALSE(r);
  // The stored lambda refers to seen and mu, which are locals of this test, so the slot must be
  // emptied before they go.
  GeoStatusHook.Store(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "GEOSITE true false -");
  EXPECT_EQ(seen[1], "GEOSITE false false " + r.error().Message());
}

}  // namespace
}  // namespace zelk::core
