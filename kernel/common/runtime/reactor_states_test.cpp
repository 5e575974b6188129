#include <gtest/gtest.h>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "cmake/asio_descriptor_states.h"

namespace zelk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::vector<asio::ip::udp::socket> OpenSockets(asio::io_context& io, int n) {
  std::vector<asio::ip::udp::socket> sockets;
  for (int i = 0; i < n; ++i) {
    sockets.emplace_back(io);
    sockets.back().open(asio::ip::udp::v4());
  }
  return sockets;
}

// Closes the sockets in a scattered order, as the connections of a burst end.
void CloseScattered(std::vector<asio::ip::udp::socket>& sockets) {
  std::shuffle(sockets.begin(), sockets.end(), std::mt19937(7));
  sockets.clear();
}

// A datagram sent to itself and read back through the reactor: the socket's state works.
bool EchoesThroughItsReactor(asio::io_context& io, asio::ip::udp::socket& s) {
  s.bind({asio::ip::address_v4::loopback(), 0});
  char out = 'x', in = 0;
  bool got = false;
  s.async_receive(asio::buffer(&in, 1), [&](boost::system::error_code ec, size_t n) { got = !ec && n == 1; });
  s.send_to(asio::buffer(&out, 1), s.local_endpoint());
  io.restart();
  io.run_for(5s);
  return got && in == 'x';
}

// The reactor's per-socket states come from slabs of their own; a closed socket's state is
// parked for the reactor's next socket, and every state is given back when the reactor goes.
TEST(ReactorStates, ClosedSocketsStatesAreParkedForTheReactorsNextSockets) {
  // Reactors of earlier tests' threads may still open and close a few sockets meanwhile.
  constexpr size_t kOthers = 50;
  const size_t before = asio_states::InUse();
  const size_t parked = asio_states::Parked();
  {
    asio::io_context io;
    auto sockets = OpenSockets(io, 300);
    const size_t opened = asio_states::InUse();
    const size_t slabs = asio_states::SlabCount();
    EXPECT_GE(opened + kOthers, before + 300);
    sockets.clear();
    EXPECT_GE(asio_states::Parked() + kOthers, parked + 300);
    EXPECT_LE(asio_states::InUse(), opened - 300 + kOthers);
    sockets = OpenSockets(io, 300);
    EXPECT_LE(asio_states::InUse(), opened + kOthers);
    EXPECT_LE(asio_states::SlabCount(), slabs + 1) << "the next sockets took new blocks";
  }
  EXPECT_LT(asio_states::InUse(), before + kOthers);
}

TEST(ReactorStates, StatesAreSlabBlocksOtherSizesAndForeignBlocksGoToTheHeap) {
  auto* foreign = static_cast<char*>(::operator new(64));
  EXPECT_FALSE(asio_states::FromSlabs(foreign));
  asio_states::Free(foreign);
  {
    asio::io_context io;
    auto sockets = OpenSockets(io, 1);
  }
  void* state = asio_states::Allocate(sizeof(asio::detail::epoll_reactor::descriptor_state));
  EXPECT_TRUE(asio_states::FromSlabs(state));
  asio_states::Free(state);
  void* odd = asio_states::Allocate(100000);  // beyond a slab
  EXPECT_FALSE(asio_states::FromSlabs(odd));
  asio_states::Free(odd);
}

TEST(ReactorStates, AReactorTakesBackItsOwnParkedStatesLowestAddressFirst) {
  const size_t size = sizeof(asio::detail::epoll_reactor::descriptor_state);
  std::vector<void*> blocks;
  for (int i = 0; i < 3; ++i) blocks.push_back(asio_states::Allocate(size));
  const int mine = 0, theirs = 0;
  for (void* b : {blocks[1], blocks[2], blocks[0]}) asio_states::Park(b, &mine);
  std::sort(blocks.begin(), blocks.end(), std::less<>{});
  EXPECT_EQ(asio_states::Unpark(&theirs), nullptr);
  for (void* b : blocks) EXPECT_EQ(asio_states::Unpark(&mine), b);
  EXPECT_EQ(asio_states::Unpark(&mine), nullptr);
  for (void* b : blocks) asio_states::Free(b);
}

// After a burst the sockets still open hold the first slabs; the others are freed once they
// have been idle for the quiet time, and the sockets open meanwhile keep working.
TEST(ReactorStates, ABurstsSlabsAreFreedOnceQuietAndOpenSocketsKeepTheirs) {
  asio::io_context io;
  const size_t slabs = asio_states::SlabCount();
  auto burst = OpenSockets(io, 4000);
  const size_t burst_slabs = asio_states::SlabCount() - slabs;
  ASSERT_GE(burst_slabs, 8u);
  auto survivor = std::move(burst[burst.size() / 2]);
  burst.erase(burst.begin() + static_cast<long>(burst.size() / 2));
  CloseScattered(burst);
  auto steady = OpenSockets(io, 100);  // traffic that goes on after the burst

  EXPECT_EQ(asio_states::ReleaseQuietSlabs(1h, 0), 0u) << "slabs idle for less than the quiet time";
  // The steady sockets and the survivor hold at most three slabs between them: the first,
  // the survivor's and one shared with the rest of the process.
  EXPECT_GE(asio_states::ReleaseQuietSlabs(0s, 0), burst_slabs - 3);
  EXPECT_TRUE(EchoesThroughItsReactor(io, survivor));
  EXPECT_TRUE(EchoesThroughItsReactor(io, steady.front()));

  // Sockets opened after the release take new slabs.
  auto next = OpenSockets(io, 2000);
  EXPECT_TRUE(EchoesThroughItsReactor(io, next.back()));
}

TEST(ReactorStates, AReserveOfQuietSlabsIsKept) {
  const size_t slabs = [] {
    asio_states::ReleaseQuietSlabs(0s, 0);
    return asio_states::SlabCount();
  }();
  {
    asio::io_context io;
    auto burst = OpenSockets(io, 2000);
  }
  ASSERT_GE(asio_states::SlabCount(), slabs + 4);
  asio_states::ReleaseQuietSlabs(0s, 2);
  // One more where another test's thread took a new slab meanwhile.
  EXPECT_GE(asio_states::SlabCount(), slabs + 2);
  EXPECT_LE(asio_states::SlabCount(), slabs + 3);
}

// Reactors of several threads come and go, each with its sockets, while the slabs of those
// gone are freed. The quiet time stays far above what a thread takes from closing its
// sockets to running what its reactor has queued.
TEST(ReactorStates, SlabsAreFreedWhileOtherThreadsReactorsOpenAndCloseSockets) {
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto io = std::make_unique<asio::io_context>();
        auto sockets = OpenSockets(*io, 700);
        if (EchoesThroughItsReactor(*io, sockets[sockets.size() / 2])) echoed.fetch_add(1);
        CloseScattered(sockets);
        io->restart();
        io->poll();
      }
    });
  }
  size_t freed = 0;
  for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
    freed += asio_states::ReleaseQuietSlabs(500ms, 0);
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(echoed.load(), 3);
  EXPECT_GT(freed, 0u);
}

}  // namespace
}  // namespace zelk
