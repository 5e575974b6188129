#include <gtest/gtest.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kernel/common/runtime/post_from_outside.h"
#include "kernel/common/runtime/runtime.h"

namespace zelk {
namespace {

using IoStrand = boost::asio::strand<boost::asio::io_context::executor_type>;

TEST(NewStrandOf, MakesAFreshStrandOnTheIoContext) {
  boost::asio::io_context io;
  boost::asio::any_io_executor plain = io.get_executor();
  boost::asio::any_io_executor strand = boost::asio::make_strand(io.get_executor());
  for (const auto& ex : {plain, strand}) {
    auto made = NewStrandOf(ex);
    const auto* s = made.target<IoStrand>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(&s->context(), &io);
    EXPECT_NE(made, ex);
  }
}

TEST(IoContextOf, FindsTheIoContextBehindTrackedAndStrandExecutors) {
  boost::asio::io_context io;
  boost::asio::any_io_executor plain = io.get_executor();
  boost::asio::any_io_executor strand = boost::asio::make_strand(io.get_executor());
  for (const auto& ex : {plain, strand}) {
    EXPECT_EQ(IoContextOf(ex), &io);
    boost::asio::any_io_executor tracked =
        boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
    EXPECT_EQ(IoContextOf(tracked), &io);
  }
  boost::asio::thread_pool pool(1);
  EXPECT_EQ(IoContextOf(pool.get_executor()), nullptr);
}

}  // namespace
}  // namespace zelk
