// A loop-end action runs once as its own loop is destroyed, in the order the actions were
// made, not for another loop, not once stopped, and not when what an earlier action ended
// stopped it; stopping after the loop is gone touches nothing of it.
#include "kernel/common/runtime/loop_end.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace zelk {
namespace {

TEST(LoopEndAction, RunsOnceWithItsOwnLoopUnlessStoppedFirst) {
  std::vector<std::string> ran;
  auto note = [&ran](std::string what) { return [&ran, what] { ran.push_back(what); }; };
  auto other = std::make_unique<boost::asio::io_context>();
  LoopEndAction onOther(other->get_executor(), note("other"));
  auto io = std::make_unique<boost::asio::io_context>();
  LoopEndAction onStrand(boost::asio::make_strand(*io), note("strand"));
  LoopEndAction stopped(io->get_executor(), note("stopped"));
  stopped.Stop();
  auto owner = std::make_shared<LoopEndAction>();
  LoopEndAction first(io->get_executor(), [&ran, owner]() mutable {
    ran.push_back("first");
    owner.reset();  // the last share: the action it holds stops
  });
  *owner = LoopEndAction(io->get_executor(), note("ended by the first"));
  owner.reset();
  LoopEndAction last(io->get_executor(), note("last"));

  io.reset();
  EXPECT_EQ(ran, (std::vector<std::string>{"strand", "first", "last"}));
  first.Stop();
  last.Stop();
  ran.clear();
  other.reset();
  EXPECT_EQ(ran, std::vector<std::string>{"other"});
}

}  // namespace
}  // namespace zelk
