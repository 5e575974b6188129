#include <gtest/gtest.h>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "cmake/asio_descriptor_states.h"
#include "kernel/common/runtime/runtime.h"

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

// An io_context whose reactor's slabs may be released, run by the test's thread.
class ServedIo final : public asio::io_context {
 public:
  ServedIo() : asio::io_context(1) { asio_states::ServeReleases(*this); }
  ~ServedIo() {
    shutdown();
    asio_states::WithdrawReleases(*this);
  }
};

// The slabs held once those holding only the blocks of destroyed states are freed, so that a
// burst's states take slabs of their own.
size_t SlabsWithoutFreeOnes() {
  asio_states::ReleaseQuietSlabs(0s, 0);
  return asio_states::SlabCount();
}

// Runs what is queued on io (the release's barriers among it).
void RunQueued(asio::io_context& io) {
  for (int i = 0; i < 4; ++i) {
    io.restart();
    io.poll();
  }
}

// After a burst the sockets still open hold the first slabs; the others are freed once they
// have been idle for the quiet time and the reactor has run its barrier, and the sockets open
// meanwhile keep working.
TEST(ReactorStates, ABurstsSlabsAreFreedOnceQuietAndOpenSocketsKeepTheirs) {
  ServedIo io;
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
  EXPECT_GE(asio_states::SlabCount(), slabs + burst_slabs) << "freed before the reactor's barrier ran";
  RunQueued(io);
  EXPECT_LE(asio_states::SlabCount(), slabs + 3);
  EXPECT_TRUE(EchoesThroughItsReactor(io, survivor));
  EXPECT_TRUE(EchoesThroughItsReactor(io, steady.front()));

  // Sockets opened after the release take new slabs.
  auto next = OpenSockets(io, 2000);
  EXPECT_TRUE(EchoesThroughItsReactor(io, next.back()));
}

// A state whose reactor has not reached the event it read before the socket closed stays
// until it has: the reactor's thread is held in a task queued before that event.
TEST(ReactorStates, AStateStaysUntilTheEventsItsReactorReadBeforeTheCloseHaveRun) {
  Runtime runtime(1);
  runtime.Start();
  asio::io_context& io = runtime.IoContext();
  const size_t slabs = SlabsWithoutFreeOnes();
  std::vector<asio::ip::udp::socket> sockets;
  std::vector<char> in(3000);
  std::promise<void> opened;
  asio::post(io, [&] {
    sockets = OpenSockets(io, 3000);
    for (size_t i = 0; i < sockets.size(); ++i) {
      sockets[i].bind({asio::ip::address_v4::loopback(), 0});
      sockets[i].async_receive(asio::buffer(&in[i], 1), [](boost::system::error_code, size_t) {});
    }
    opened.set_value();
  });
  opened.get_future().wait();
  const size_t burst_slabs = asio_states::SlabCount() - slabs;
  ASSERT_GE(burst_slabs, 6u);

  std::promise<void> held;
  std::promise<void> go;
  auto go_signal = go.get_future().share();
  asio::post(io, [&] {
    // Every socket readable: the reactor reads their events into the queue behind this task.
    const char out = 'x';
    for (auto& s : sockets) s.send_to(asio::buffer(&out, 1), s.local_endpoint());
    asio::post(io, [&, go_signal] {
      held.set_value();
      go_signal.wait();
    });
  });
  held.get_future().wait();
  // Closed while their events wait in the queue (the reactor's thread does nothing else).
  sockets.clear();
  const size_t released = asio_states::ReleaseQuietSlabs(0s, 0);
  EXPECT_GE(released, burst_slabs - 2);
  std::this_thread::sleep_for(100ms);
  EXPECT_GE(asio_states::SlabCount(), slabs + burst_slabs) << "freed while its reactor's thread was held";
  go.set_value();
  bool freed = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !freed && std::chrono::steady_clock::now() < until;) {
    freed = asio_states::SlabCount() + released <= slabs + burst_slabs;
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed) << "the release's slabs after its reactor ran its barrier";
  runtime.Stop();
}

// A task posted to the served reactors after a release runs once the release's slabs are
// freed, so that a trim of the heap waiting for it finds them gone.
TEST(ReactorStates, ATaskPostedAfterAReleaseRunsOnceItsSlabsAreFreed) {
  ServedIo io;
  const size_t slabs = SlabsWithoutFreeOnes();
  auto burst = OpenSockets(io, 3000);
  const size_t burst_slabs = asio_states::SlabCount() - slabs;
  ASSERT_GE(burst_slabs, 6u);
  CloseScattered(burst);
  ASSERT_GE(asio_states::ReleaseQuietSlabs(0s, 0), burst_slabs - 3);
  // Other tests' reactors may be served as well: only this thread's run counts.
  auto seen = std::make_shared<std::atomic<long>>(-1);
  asio_states::PostToServed([seen, mine = std::this_thread::get_id()] {
    if (std::this_thread::get_id() == mine) seen->store(static_cast<long>(asio_states::SlabCount()));
  });
  RunQueued(io);
  ASSERT_GE(seen->load(), 0) << "the task did not run";
  EXPECT_LE(static_cast<size_t>(seen->load()), slabs + 3)
      << "slabs held when the task ran, " << slabs + burst_slabs << " before";
}

// States parked by a reactor that no barrier reaches keep their slabs.
TEST(ReactorStates, SlabsOfAReactorNotServedStay) {
  asio::io_context io;
  const size_t slabs = SlabsWithoutFreeOnes();
  auto burst = OpenSockets(io, 3000);
  const size_t burst_slabs = asio_states::SlabCount() - slabs;
  ASSERT_GE(burst_slabs, 6u);
  CloseScattered(burst);
  asio_states::ReleaseQuietSlabs(0s, 0);
  EXPECT_GE(asio_states::SlabCount(), slabs + burst_slabs - 1);
  auto next = OpenSockets(io, 3000);
  EXPECT_LE(asio_states::SlabCount(), slabs + burst_slabs + 1) << "the parked states were not reused";
}

TEST(ReactorStates, AReserveOfQuietSlabsIsKept) {
  ServedIo io;
  const size_t slabs = [&] {
    asio_states::ReleaseQuietSlabs(0s, 0);
    RunQueued(io);
    return asio_states::SlabCount();
  }();
  { auto burst = OpenSockets(io, 2000); }
  ASSERT_GE(asio_states::SlabCount(), slabs + 4);
  asio_states::ReleaseQuietSlabs(0s, 2);
  RunQueued(io);
  // One more where another test's thread took a new slab meanwhile.
  EXPECT_GE(asio_states::SlabCount(), slabs + 2);
  EXPECT_LE(asio_states::SlabCount(), slabs + 3);
}

// A reactor that goes destroys the states it parked outside the states' lock and then gives
// their blocks back: a release that runs meanwhile (another thread's, here one run from inside
// the destruction) must leave their slabs alone, or the blocks go back into freed memory.
void DestroyState(void* p) { static_cast<asio::detail::epoll_reactor::descriptor_state*>(p)->~descriptor_state(); }
std::atomic<bool> release_in_destructor{false};
void DestroyStateAndRelease(void* p) {
  DestroyState(p);
  if (release_in_destructor.exchange(false)) asio_states::ReleaseQuietSlabs(0s, 0);
}

TEST(ReactorStates, AReleaseWhileAReactorGoesLeavesTheSlabsOfTheStatesItGivesBack) {
  const size_t slabs = SlabsWithoutFreeOnes();
  auto io = std::make_unique<ServedIo>();
  auto burst = OpenSockets(*io, 3000);
  const size_t burst_slabs = asio_states::SlabCount() - slabs;
  ASSERT_GE(burst_slabs, 6u);
  CloseScattered(burst);  // parked by io's reactor
  release_in_destructor = true;
  asio_states::SetStateDestructor(DestroyStateAndRelease);
  io.reset();  // withdrawn: its parked states are destroyed and their blocks freed
  asio_states::SetStateDestructor(DestroyState);
  EXPECT_FALSE(release_in_destructor) << "no parked state was destroyed";
  EXPECT_GE(asio_states::SlabCount(), slabs + burst_slabs - 1) << "released under the states being given back";
  // The blocks are free: the next release takes their slabs, and new sockets work.
  EXPECT_GE(asio_states::ReleaseQuietSlabs(0s, 0), burst_slabs - 1);
  ServedIo next;
  auto sockets = OpenSockets(next, 3000);
  EXPECT_TRUE(EchoesThroughItsReactor(next, sockets.back()));
}

// Reactors of several threads come and go, each with its sockets, while their slabs are
// released; each thread runs its barriers, and withdraws its reactor as it goes.
TEST(ReactorStates, SlabsAreFreedWhileOtherThreadsReactorsOpenAndCloseSockets) {
  std::atomic<bool> stop{false};
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        auto io = std::make_unique<ServedIo>();
        auto sockets = OpenSockets(*io, 700);
        if (EchoesThroughItsReactor(*io, sockets[sockets.size() / 2])) echoed.fetch_add(1);
        CloseScattered(sockets);
        // Serves the release's barriers for a while before the reactor goes.
        for (auto until = std::chrono::steady_clock::now() + 100ms; std::chrono::steady_clock::now() < until;) {
          RunQueued(*io);
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  size_t released = 0;
  for (auto until = std::chrono::steady_clock::now() + 4s; std::chrono::steady_clock::now() < until;) {
    released += asio_states::ReleaseQuietSlabs(0s, 0);
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(echoed.load(), 3);
  EXPECT_GT(released, 0u);
}

}  // namespace
}  // namespace zelk
