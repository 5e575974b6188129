// Test support: a query whose context ends on another thread as the loop that runs it is
// destroyed, the server holding the query unanswered.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kernel/common/context/context.h"
#include "kernel/common/runtime/loop_end.h"
#include "kernel/common/testing/loop_end_race.h"
#include "kernel/dns/client.h"
#include "kernel/dns/testing_clients.h"

namespace zelk::dns::testing {

// Runs a query of the client on a loop of its own until `asked` says the server holds it, and
// destroys the loop with the query's context ended on another thread at `when`. The client's
// connection belongs to that loop: the client lets go of it at the loop's end, after the
// query's own end actions.
inline void AskAsTheLoopEnds(const ClientPtr& client, zelk::testing::LoopEnding when,
                             const std::function<bool()>& asked) {
  auto [ctx, cancel] = WithCancel(Context());
  zelk::testing::EndOnAnotherThread ending([&cancel] { cancel(); });
  LoopEndAction letGo;
  boost::asio::io_context io;
  ending.Prepare(io, when);
  boost::asio::co_spawn(
      boost::asio::make_strand(io),
      [&]() -> Task<void> { (void)co_await client->ExchangeContext(ctx, Question("www.example.test.")); },
      boost::asio::detached);
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (!asked() && Clock::now() < until) io.run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(asked()) << "the query never reached the server";
  io.poll();
  ending.Arm(io, when);
  letGo = LoopEndAction(io.get_executor(), [&client] { client->ResetConnection(); });
}

}  // namespace zelk::dns::testing
