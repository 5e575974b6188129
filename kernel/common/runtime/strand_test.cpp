#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace
}  // namespace zelk
