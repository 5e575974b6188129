/*
 * Checks the salt memory of Method and the bounds of FreshTimestamp, using a clock variable where
 * time has to pass.
 */
#include "kernel/transport/shadowsocks/shadow2022/method.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "kernel/transport/shadowsocks/shadow2022/test_methods.h"

namespace zelk::shadow2022 {
namespace {

TEST(SaltPool2022, EachSaltIsFreshOnceUntilItsLifetimeEnds) {
  int64_t now = cases::kTestNow;
  // The lambda captures now by reference, so changing the variable moves the method's clock.
  auto m = *Method::New(Family::kAesGcm, 16, std::vector<std::byte>(16, std::byte{1}), "", [&now] { return now; });
  std::vector<std::byte> a(16, std::byte{0xA}), b(16, std::byte{0xB});
  EXPECT_TRUE(m->RememberSalt(a));
  EXPECT_FALSE(m->RememberSalt(a));
  EXPECT_TRUE(m->RememberSalt(b));
  // Salt a was stored with an expiry 60 seconds ahead: at 59 seconds it is still refused, and at
  // exactly 60 it counts as new.
  now += kSaltLifetime - 1;
  EXPECT_FALSE(m->RememberSalt(a));
  now += 1;  // past the time window of any header that could carry it
  EXPECT_TRUE(m->RememberSalt(a));
}

TEST(SaltPool2022, ConcurrentServersAcceptEachSaltExactlyOnce) {
  auto m = cases::FixedMethod(cases::kMethods[0]);
  constexpr int kThreads = 4, kSalts = 500;
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kSalts; ++i) {
        std::vector<std::byte> salt(16, std::byte{0});
        // Two bytes keep the 500 salts distinct: i = 499 gives 243 and 1.
        salt[0] = std::byte(i & 0xFF);
        salt[1] = std::byte(i >> 8);
        if (m->RememberSalt(salt)) ++fresh;
      }
    });
  for (auto& t : threads) t.join();
  // All four threads offer the same salts, 2000 calls in all, so a total of 500 needs lookup and
  // insertion to be one step under the lock.
  EXPECT_EQ(fresh.load(), kSalts);
}

TEST(Timestamp2022, WindowIsThirtySecondsEitherWay) {
  EXPECT_TRUE(FreshTimestamp(100, 130));
  EXPECT_TRUE(FreshTimestamp(160, 130));
  EXPECT_FALSE(FreshTimestamp(99, 130));
  EXPECT_FALSE(FreshTimestamp(161, 130));
}

}  // namespace
}  // namespace zelk::shadow2022
