/*
 * Checks when the pool makes, shares and closes transports, using fakes that count their closes.
 * Pool supplies a maker that records each transport it creates, so made.size() shows how many
 * entries were created and closes shows which were retired. No request is sent: the tests just
 * take shares and give them back.
 */
#include "kernel/transport/xhttp/reuse.h"

#include <gtest/gtest.h>

namespace zelk::xhttp {
namespace {

// A transport that only counts its closes.
class CountingTransport final : public RoundTripper, public httputils::TransportCloser {
 public:
  explicit CountingTransport(int id) : id(id) {}
  netio::Task<Result<Response>> RoundTrip(httputils::RequestContext, Request) override {
    co_return Fail(Error("unused"));
  }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  int id;
  int closes = 0;
};

// made holds its own reference to each transport, so closes can still be read after the manager
// has dropped the entry. The maker captures this, so a Pool must stay where it was built.
struct Pool {
  std::vector<std::shared_ptr<CountingTransport>> made;
  std::shared_ptr<ReuseManager> manager;

  explicit Pool(ReuseConfig cfg) {
    auto m = ReuseManager::New(&cfg, [this] {
      made.push_back(std::make_shared<CountingTransport>(int(made.size())));
      return made.back();
    });
    EXPECT_TRUE(m);
    manager = *m;
  }
  RoundTripperPtr Get() { return manager->GetTransport(); }
};

// Closes the share while the caller still holds the pointer; the later destructor closes it again
// without effect.
void GiveBack(const RoundTripperPtr& share) { httputils::CloseTransport(share); }

TEST(XHTTPReuse, DefaultsReuseOneEntryForever) {
  Pool p(ReuseConfig{});
  for (int i = 0; i < 5; ++i) GiveBack(p.Get());
  EXPECT_EQ(p.made.size(), 1u);
  EXPECT_EQ(p.made[0]->closes, 0);
}

TEST(XHTTPReuse, MaxConnectionsIsAThresholdForReusing) {
  Pool p(ReuseConfig{.MaxConcurrency = "",
                     .MaxConnections = "2",
                     .CMaxReuseTimes = "",
                     .HMaxRequestTimes = "",
                     .HMaxReusableSecs = ""});
  auto a = p.Get();
  GiveBack(a);
  // One entry exists and the threshold is 2, so GetTransport does not even look for an idle one.
  auto b = p.Get();
  EXPECT_EQ(p.made.size(), 2u) << "the second acquisition makes a second entry although the first is idle";
  auto c = p.Get();  // the first, idle, has fewer open shares
  EXPECT_EQ(p.made.size(), 2u);
  GiveBack(b);
  GiveBack(c);
}

TEST(XHTTPReuse, ConcurrencyLimitMakesNewEntries) {
  Pool p(ReuseConfig{.MaxConcurrency = "1",
                     .MaxConnections = "",
                     .CMaxReuseTimes = "",
                     .HMaxRequestTimes = "",
                     .HMaxReusableSecs = ""});
  auto a = p.Get();
  // The first entry has 1 of 1 shares open, so pickLocked skips it and a second is made.
  auto b = p.Get();
  EXPECT_EQ(p.made.size(), 2u);
  GiveBack(a);
  GiveBack(b);
  auto c = p.Get();
  EXPECT_EQ(p.made.size(), 2u);
  GiveBack(c);
}

TEST(XHTTPReuse, ReuseAndRequestLimitsRetireEntries) {
  {
    Pool p(ReuseConfig{.MaxConcurrency = "",
                       .MaxConnections = "",
                       .CMaxReuseTimes = "2",
                       .HMaxRequestTimes = "",
                       .HMaxReusableSecs = ""});
    // The first round creates the entry with reuseCount 0 and the next two raise it to 1 and 2. At
    // 2 the limit is met, so the third return closes the transport.
    for (int i = 0; i < 3; ++i) GiveBack(p.Get());
    EXPECT_EQ(p.made.size(), 1u) << "created once, reused twice";
    EXPECT_EQ(p.made[0]->closes, 1) << "closed when its last share came back";
    GiveBack(p.Get());
    EXPECT_EQ(p.made.size(), 2u);
  }
  {
    Pool p(ReuseConfig{.MaxConcurrency = "",
                       .MaxConnections = "",
                       .CMaxReuseTimes = "",
                       .HMaxRequestTimes = "1",
                       .HMaxReusableSecs = ""});
    // Taking a share lowers the budget from 1 to 0, so its return closes the entry and the next
    // round needs a new one.
    for (int i = 0; i < 3; ++i) GiveBack(p.Get());
    EXPECT_EQ(p.made.size(), 3u);
    for (auto& t : p.made) EXPECT_EQ(t->closes, 1);
  }
}

TEST(XHTTPReuse, SharesReleaseOnceAndCloseClosesAll) {
  Pool p(ReuseConfig{.MaxConcurrency = "",
                     .MaxConnections = "",
                     .CMaxReuseTimes = "",
                     .HMaxRequestTimes = "1",
                     .HMaxReusableSecs = ""});
  auto a = p.Get();
  GiveBack(a);
  // The same share given back twice must not lower openUsage twice or close the transport again.
  GiveBack(a);
  EXPECT_EQ(p.made[0]->closes, 1);
  auto b = p.Get();
  (void)p.manager->Close();
  EXPECT_EQ(p.made[1]->closes, 1) << "closed with a share still open";
  EXPECT_EQ(p.manager->Entries(), 0u);
  // This late return drops the count to 0 with no requests left, so release calls close again; the
  // entry's closed flag keeps the count at 1.
  GiveBack(b);
  EXPECT_EQ(p.made[1]->closes, 1);
}

TEST(XHTTPReuse, ZeroReusableSecondsNeverExpireAndAbsentSettingsGiveNoManager) {
  Pool p(ReuseConfig{.MaxConcurrency = "",
                     .MaxConnections = "",
                     .CMaxReuseTimes = "",
                     .HMaxRequestTimes = "",
                     .HMaxReusableSecs = "0-0"});
  // A range whose Max is 0 means no expiry.
  auto a = p.Get();
  GiveBack(a);
  EXPECT_EQ(p.made[0]->closes, 0);
  // Absent settings are a success holding a null pointer, not an error, so value() is valid here.
  // The null maker is not called.
  EXPECT_FALSE(ReuseManager::New(nullptr, nullptr).value());
}

}  // namespace
}  // namespace zelk::xhttp
