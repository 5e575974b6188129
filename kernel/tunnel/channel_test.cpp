#include "kernel/tunnel/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zelk::tunnel {
namespace {

namespace asio = boost::asio;

// Each consumer waits on an io_context of its own that the test runs by hand, so a consumer
// that was woken shows as work run on its context.
TEST(Channel, AnItemWakesOneWaitingConsumerAndTheClosedQueueWakesTheRest) {
  constexpr int kConsumers = 4;
  Channel<int> ch(8);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<std::optional<int>> got(kConsumers);
  std::array<bool, kConsumers> done{};
  for (int i = 0; i < kConsumers; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    asio::co_spawn(
        *ios.back(),
        [](Channel<int>& ch, std::optional<int>& out, bool& finished) -> asio::awaitable<void> {
          out = co_await ch.Receive();
          finished = true;
        }(ch, got[i], done[i]),
        asio::detached);
    ios.back()->poll();  // runs to the wait
    ASSERT_FALSE(done[i]);
  }

  int item = 7;
  ASSERT_TRUE(ch.TrySend(item));
  int woken = 0;
  for (auto& io : ios) woken += io->poll() > 0 ? 1 : 0;
  EXPECT_EQ(woken, 1) << "one item, one consumer";
  EXPECT_EQ(std::count(done.begin(), done.end(), true), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), std::optional<int>(7)), 1);

  ch.Close();
  for (auto& io : ios) io->poll();
  EXPECT_EQ(std::count(done.begin(), done.end(), true), kConsumers) << "the close reaches every consumer";
  EXPECT_EQ(std::count(got.begin(), got.end(), std::nullopt), kConsumers - 1);
}

}  // namespace
}  // namespace zelk::tunnel
