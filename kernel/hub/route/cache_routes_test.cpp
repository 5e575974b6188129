/*
 * Checks how the fake-IP flush route answers with no enhancer, a failing one and a working one,
 * each placed in turn in the process-wide hook.
 */
#include "kernel/hub/route/cache_routes.h"

#include <gtest/gtest.h>

#include "kernel/component/resolver/enhancer.h"

namespace zelk::route {
namespace {

class FlushingEnhancer final : public resolver::Enhancer {
 public:
  explicit FlushingEnhancer(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  bool FakeIPEnabled() const override { return true; }
  std::optional<std::string> FindHostByIP(const netio::IPAddr&) const override { return std::nullopt; }
  Result<void> FlushFakeIP() override {
    // Counted before the failure check, so failed flushes count too.
    ++flushes;
    if (failure_) return Fail(Error(*failure_));
    return {};
  }
  void InsertHostByIP(const netio::IPAddr&, const std::string&) override {}
  bool IsExistFakeIP(const netio::IPAddr&) const override { return false; }
  bool IsFakeBroadcastIP(const netio::IPAddr&) const override { return false; }
  bool IsFakeIP(const netio::IPAddr&) const override { return false; }
  bool MappingEnabled() const override { return true; }
  void StoreFakePoolState() override {}
  int flushes = 0;

 private:
  std::optional<std::string> failure_;
};

TEST(CacheRoutesTest, FakeIpFlushAnswersTheEnhancersError) {
  // Emptied first, so the result does not depend on what an earlier test installed.
  resolver::EnhancerHook.Store(nullptr);
  EXPECT_EQ(flushFakeIPPool().Status, 204);

  auto failing = std::make_shared<FlushingEnhancer>("write cache to cache.db failed");
  resolver::EnhancerHook.Store(failing);
  auto r = flushFakeIPPool();
  EXPECT_EQ(r.Status, 400);
  // std::get throws if the body does not hold JSON, which fails the test as well.
  EXPECT_EQ(std::get<nlohmann::ordered_json>(r.Body).at("message"), "write cache to cache.db failed");

  auto working = std::make_shared<FlushingEnhancer>(std::nullopt);
  resolver::EnhancerHook.Store(working);
  EXPECT_EQ(flushFakeIPPool().Status, 204);
  EXPECT_EQ(working->flushes, 1);
  // Later tests must not find this enhancer in the hook.
  resolver::EnhancerHook.Store(nullptr);
}

}  // namespace
}  // namespace zelk::route
