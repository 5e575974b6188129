// Many tasks on several threads pick, dial, change selections and replace provider lists at
// once (run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kernel/adapter/outboundgroup/fallback.h"
#include "kernel/adapter/outboundgroup/loadbalance.h"
#include "kernel/adapter/outboundgroup/selector.h"
#include "kernel/adapter/outboundgroup/test_fakes.h"
#include "kernel/adapter/outboundgroup/urltest.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk::adapter::outboundgroup {
namespace {

using namespace testing;

TEST(GroupConcurrencyTest, PicksDialsAndChangesFromManyThreads) {
  std::vector<FakeProxyPtr> members;
  for (int i = 0; i < 6; ++i) {
    auto m = Member("m" + std::to_string(i));
    // Delays run from 10 for m0 to 60 for m5, so the members differ for groups that compare them.
    m->SetDelay(static_cast<uint16_t>(10 * (i + 1)));
    members.push_back(m);
  }
  // One member refuses its dials, so error paths run alongside the successful ones.
  members[1]->SetDialError("dial tcp 127.0.0.1:1: connect: connection refused");
  auto sub = Provider(members);
  auto opt = Common();
  opt.MaxFailedTimes = 2;
  // All six groups share one provider, so a single Replace reaches every group while others are
  // picking from it.
  std::vector<std::shared_ptr<GroupBase>> groups = {
      *NewSelector("m1", Member("COMPATIBLE"), {sub}, opt),
      *NewFallback(Member("COMPATIBLE"), {sub}, opt),
      *NewURLTest(5, Member("COMPATIBLE"), {sub}, opt),
      *NewLoadBalance("round-robin", Member("COMPATIBLE"), {sub}, opt),
      *NewLoadBalance("sticky-sessions", Member("COMPATIBLE"), {sub}, opt),
      *NewLoadBalance("", Member("COMPATIBLE"), {sub}, opt),
  };

  Runtime rt(3);
  rt.Start();
  std::vector<std::future<void>> done;
  for (int worker = 0; worker < 8; ++worker) {
    // Each worker has its own strand: its own steps never overlap, but the workers run against
    // each other. worker is captured by value because the loop changes it while the tasks run.
    done.push_back(boost::asio::co_spawn(
        rt.MakeStrand(),
        [&, worker]() -> netio::Task<void> {
          for (int i = 0; i < 60; ++i) {
            // The offset spreads the workers over the groups, and in 60 steps each worker visits
            // each of the six groups ten times.
            auto& g = groups[(worker + i) % groups.size()];
            auto md = std::make_shared<api::Metadata>();
            md->Host = "h" + std::to_string(i % 7) + ".example.com";
            (void)co_await g->DialContext({}, md);
            (void)g->Now();
            (void)g->MarshalJSON();
            (void)g->SupportUDP();
            // Groups without a manual selection skip this block.
            if (auto* s = dynamic_cast<SelectAble*>(g.get())) {
              if (i % 3 == 0) s->ForceSet("m" + std::to_string(i % 6));
              if (i % 3 == 1) (void)co_await s->Set("m" + std::to_string((i + worker) % 6));
            }
            members[(i + worker) % 6]->SetAlive(i % 4 != 0);
            // Only worker 0 replaces the list. At i = 0, 20 and 40 it is complete, at 10, 30 and
            // 50 it lacks m5, so selections may name a member that has just gone.
            if (worker == 0 && i % 10 == 0) {
              sub->Replace({members.begin(), members.end() - (i / 10 % 2)});
            }
            if (i % 20 == 0) (void)co_await g->URLTest({}, "http://x/", {});
          }
        },
        boost::asio::use_future));
  }
  for (auto& f : done) {
    // The time limit turns a deadlock into a failure instead of a hang; get then rethrows what a
    // task threw.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    f.get();
  }
  // Let the counting tasks and health checks end before the groups go.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Stopped before the locals go out of scope, as the tasks refer to the groups, members and
  // provider.
  rt.Stop();
  EXPECT_GT(sub->HealthChecks(), 0);
  // Which member is dialed depends on timing, so dials and tests are added up.
  for (const auto& m : members) EXPECT_GT(m->Dials() + m->Tests(), 0) << m->Name();
}

}  // namespace
}  // namespace zelk::adapter::outboundgroup
