#include <gtest/gtest.h>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <vector>

#include "cmake/asio_descriptor_states.h"

namespace zelk {
namespace {

namespace asio = boost::asio;

std::vector<asio::ip::udp::socket> OpenSockets(asio::io_context& io, int n) {
  std::vector<asio::ip::udp::socket> sockets;
  for (int i = 0; i < n; ++i) {
    sockets.emplace_back(io);
    sockets.back().open(asio::ip::udp::v4());
  }
  return sockets;
}

// The reactor's per-socket states come from slabs of their own, not from among the heap's
// other memory; the reactor reuses them, and gives them back when it goes.
TEST(ReactorStates, SocketsTakeTheirStatesFromSlabsThatTheReactorReuses) {
  const size_t before = asio_states::InUse();
  {
    asio::io_context io;
    auto sockets = OpenSockets(io, 300);
    const size_t opened = asio_states::InUse();
    EXPECT_GE(opened, before + 300);
    sockets.clear();
    // Closed sockets' states wait in the reactor for the next sockets.
    sockets = OpenSockets(io, 300);
    EXPECT_LE(asio_states::InUse(), opened + 10);
  }
  EXPECT_LT(asio_states::InUse(), before + 300);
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

}  // namespace
}  // namespace zelk
