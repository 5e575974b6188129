/*
 * Exercises the store's providers through a Container: change notices, derived values, narrowed
 * watches, families, overrides, automatic disposal, cycles and failed builds. The providers are
 * constants shared by the tests, while each test makes its own Container and expects state to
 * start afresh there. The build and disposal counters are plain globals, so the tests that check
 * them set them to zero first. Several derived providers watch counterProvider, which lets one
 * setValue drive a whole graph.
 */
#include "app/store/store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/common/async/testing.h"

namespace zelk::ui::store {
namespace {

class Counter : public Notifier<int> {
 public:
  int Build(Ref&) override { return 0; }
  // Goes through setValue, so add(0) sets an equal value and exercises the silent path.
  void add(int n) { setValue(value() + n); }
};
const NotifierProvider<Counter> counterProvider{"counterProvider"};

class Name : public Notifier<std::string> {
 public:
  std::string Build(Ref&) override { return "a"; }
};
const NotifierProvider<Name> nameProvider{"nameProvider"};

const DerivedProvider<int> doubledProvider{"doubledProvider", Lifetime::kKeepAlive,
                                           [](Ref& ref) { return ref.watch(counterProvider) * 2; }};
const DerivedProvider<int> tripledProvider{"tripledProvider", Lifetime::kKeepAlive,
                                           [](Ref& ref) { return ref.watch(counterProvider) * 3; }};

int sum_builds = 0;
// The bottom of a diamond: one counter change arrives here by two paths. For counter 1 the
// consistent pair is (2, 3); a pair like (2, 0) would mix a new input with a stale one.
const DerivedProvider<std::pair<int, int>> pairProvider{
    "pairProvider", Lifetime::kKeepAlive, [](Ref& ref) {
      ++sum_builds;
      return std::pair{ref.watch(doubledProvider), ref.watch(tripledProvider)};
    }};

TEST(Store, NotifierNotifiesOnlyOnChangeWithPreviousAndNext) {
  Container c;
  std::vector<std::pair<int, int>> seen;
  // A null prev would be recorded as -1, so it cannot be mistaken for a real earlier value of 0.
  auto sub =
      c.listen(counterProvider, [&](const int* prev, const int& next) { seen.emplace_back(prev ? *prev : -1, next); });
  c.notifier(counterProvider).add(2);
  c.notifier(counterProvider).add(0);  // same value: nobody hears
  c.notifier(counterProvider).setValue(5);
  EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{0, 2}, {2, 5}}));
  // Dropping the subscription ends delivery but not the state: the counter still goes from 5 to 6.
  sub.reset();
  c.notifier(counterProvider).add(1);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(c.read(counterProvider), 6);
}

TEST(Store, DiamondIsComputedOnceFromConsistentInputs) {
  Container c;
  sum_builds = 0;
  std::vector<std::pair<int, int>> seen;
  auto sub = c.listen(pairProvider, [&](const auto*, const auto& v) { seen.push_back(v); });
  // Subscribing builds the value at once, yet seen gets no entry for it; only the later change is
  // reported.
  EXPECT_EQ(sum_builds, 1);
  c.notifier(counterProvider).setValue(1);
  EXPECT_EQ(sum_builds, 2);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::pair(2, 3));
}

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
class ViewSize : public Notifier<Size> {
 public:
  Size Build(Ref&) override { return {}; }
};
const NotifierProvider<ViewSize> viewSizeProvider{"viewSizeProvider"};
int width_builds = 0;
// The selector limits the dependency to the width, so a new Size causes a rebuild only when that
// int differs.
const DerivedProvider<int> widthProvider{"widthProvider", Lifetime::kKeepAlive, [](Ref& ref) {
                                           ++width_builds;
                                           return ref.watch(viewSizeProvider, [](const Size& s) { return s.width; });
                                         }};

TEST(Store, NarrowedWatchIgnoresOtherParts) {
  Container c;
  width_builds = 0;
  EXPECT_EQ(c.read(widthProvider), 0);
  // The height changes but the selected width stays 0, so the count remains at the one build made
  // by the read.
  c.notifier(viewSizeProvider).setValue({0, 50});
  EXPECT_EQ(width_builds, 1);
  c.notifier(viewSizeProvider).setValue({10, 50});
  // Checked before the next read, so the rebuild must already have happened during setValue.
  EXPECT_EQ(width_builds, 2);
  EXPECT_EQ(c.read(widthProvider), 10);
}

class Flag : public Notifier<bool> {
 public:
  explicit Flag(std::string tag) : tag_(std::move(tag)) {}
  bool Build(Ref&) override { return tag_ == "on"; }

 private:
  std::string tag_;
};
const NotifierFamily<Flag, std::string> flagProvider{"flagProvider"};

TEST(Store, FamilyMembersAreKeyedByValueAndOverridable) {
  // Without the overrides these would build as false and 0, since the tag is not "on" and Counter
  // starts at 0.
  Container c({OverrideWithValue(flagProvider("seeded"), true), OverrideWithValue(counterProvider, 41)});
  EXPECT_TRUE(c.read(flagProvider("on")));
  EXPECT_FALSE(c.read(flagProvider("off")));
  EXPECT_TRUE(c.read(flagProvider("seeded")));
  // A std::string key and a literal with the same text must reach the same member.
  c.notifier(flagProvider(std::string("off"))).setValue(true);
  EXPECT_TRUE(c.read(flagProvider("off")));
  EXPECT_EQ(&c.notifier(flagProvider("off")), &c.notifier(flagProvider("off")));
  EXPECT_EQ(c.read(counterProvider), 41);
  // Derived values see the override too: 41 * 2 = 82.
  EXPECT_EQ(c.read(doubledProvider), 82);
}

int disposed = 0;
class Scratch : public Notifier<int> {
 public:
  int Build(Ref& ref) override {
    // Registered anew by each build, so the count rises when a rebuild discards the previous build
    // as well as at the holder's end.
    ref.onDispose([] { ++disposed; });
    return ref.watch(counterProvider) + 100;
  }
};
const NotifierProvider<Scratch> scratchProvider{"scratchProvider", Lifetime::kAutoDispose};

TEST(Store, AutoDisposedHolderEndsWhenUnusedAndBuildsAgain) {
  Container c;
  disposed = 0;
  {
    auto sub = c.listen(scratchProvider, [](const int*, const int&) {});
    c.notifier(scratchProvider).setValue(7);
    EXPECT_EQ(c.read(scratchProvider), 7);
    // The rebuild replaces the 7 set by hand with 1 + 100 = 101 and runs the first build's
    // disposal step.
    c.notifier(counterProvider).add(1);  // a watched holder changed: built again
    EXPECT_EQ(c.read(scratchProvider), 101);
    EXPECT_EQ(disposed, 1);
  }
  EXPECT_TRUE(c.exists(scratchProvider));  // the end waits for the loop
  testing::RunLoopUntil([&] { return !c.exists(scratchProvider); });
  EXPECT_FALSE(c.exists(scratchProvider));
  EXPECT_EQ(disposed, 2);
  // The counter is still 1 in this container, so the fresh build gives 101 and not the earlier 7.
  EXPECT_EQ(c.read(scratchProvider), 101);  // from its build step again
}

class Follower : public Notifier<std::vector<std::string>> {
 public:
  std::vector<std::string> Build(Ref& ref) override {
    // Uses listen and not watch: a watch would run Build again on each change and return to an
    // empty list, losing the entries gathered so far.
    ref.listen(nameProvider, [this](const std::string* prev, const std::string& next) {
      auto v = value();
      v.push_back((prev ? *prev : "?") + ">" + next);
      setValue(v);
    });
    return {};
  }
};
const NotifierProvider<Follower> followerProvider{"followerProvider"};

TEST(Store, ListenFromABuildSeesChangesAndListenersMayChangeState) {
  Container c;
  std::vector<std::size_t> sizes;
  // Building followerProvider here registers its inner listener before the name changes, so "a>b"
  // is caught.
  auto sub = c.listen(followerProvider, [&](const auto*, const auto& v) { sizes.push_back(v.size()); });
  c.notifier(nameProvider).setValue("b");
  c.notifier(nameProvider).setValue("c");
  EXPECT_EQ(c.read(followerProvider), (std::vector<std::string>{"a>b", "b>c"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
}

// Only a declaration, so that loopB's lambda can name loopA; the lambdas run on a read, after both
// are constructed.
extern const DerivedProvider<int> loopA;
const DerivedProvider<int> loopB{"loopB", Lifetime::kKeepAlive, [](Ref& ref) { return ref.watch(loopA); }};
const DerivedProvider<int> loopA{"loopA", Lifetime::kKeepAlive, [](Ref& ref) { return ref.watch(loopB); }};

TEST(Store, CircularDependencyIsAnErrorNotAHang) {
  Container c;
  EXPECT_THROW(c.read(loopA), std::logic_error);
}

TEST(Store, ContainerEndRunsDisposalSteps) {
  disposed = 0;
  {
    Container c;
    // Declared after the container, so it is released first. No loop runs before the container
    // goes, so its destructor has to run the disposal step.
    auto sub = c.listen(scratchProvider, [](const int*, const int&) {});
    EXPECT_EQ(c.read(scratchProvider), 100);
  }
  EXPECT_EQ(disposed, 1);
}

}  // namespace
}  // namespace zelk::ui::store

namespace zelk::ui::store {
namespace {

const DerivedFamily<bool, int> atLeastProvider{"atLeastProvider", Lifetime::kAutoDispose,
                                               [](Ref& ref, const int& n) { return ref.watch(counterProvider) >= n; }};

const DerivedProvider<int> failingProvider{"failingProvider", Lifetime::kKeepAlive, [](Ref& ref) {
                                             // Watched before the throw, so even a failing run has
                                             // asked for its input; the later change to 4 must
                                             // build it again.
                                             int v = ref.watch(counterProvider);
                                             if (v == 13) throw std::runtime_error("unlucky");
                                             return v;
                                           }};

TEST(Store, DerivedFamilyFollowsItsInputAndAFailedBuildKeepsTheLastValue) {
  Container c;
  std::vector<bool> seen;
  // For threshold 2 the counter values 0, 1, 3, 13 give false, false, true, true, so only one
  // change is heard.
  auto sub = c.listen(atLeastProvider(2), [&](const bool*, const bool& v) { seen.push_back(v); });
  auto sub2 = c.listen(failingProvider, [](const int*, const int&) {});
  c.notifier(counterProvider).setValue(1);
  c.notifier(counterProvider).setValue(3);
  c.notifier(counterProvider).setValue(13);  // failingProvider throws while following
  EXPECT_EQ(seen, (std::vector<bool>{true}));
  EXPECT_FALSE(c.read(atLeastProvider(20)));
  // The build for 13 threw, so the value from counter 3 remains.
  EXPECT_EQ(c.read(failingProvider), 3);
  c.notifier(counterProvider).setValue(4);
  EXPECT_EQ(c.read(failingProvider), 4);
}

}  // namespace
}  // namespace zelk::ui::store
