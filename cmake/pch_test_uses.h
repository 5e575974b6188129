// The comparisons and printers of GoogleTest, the executors of Asio and the regular expressions
// that many test files use, instantiated once in the tests' precompiled headers (see
// pch_json_uses.h): in the test build each was instantiated and compiled again in 10 to 75 of the
// test units (the printer of a JSON value alone took about a second in each of 22). The 90 units
// of the tests' header compiled in 0.96x the CPU with these (694 against 666 CPU-s, paired), the
// header itself 2.7 CPU-s more. Nothing calls these functions.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

namespace zelk::pch_detail {

template <class J>
void UseJsonInTests(const J& j, const std::string& s, int i) {
  (void)testing::PrintToString(j);
  EXPECT_EQ(j, j);
  EXPECT_EQ(j, i);
  EXPECT_EQ(j, s);
}

inline void UseTestComparisons(const nlohmann::json& j, const nlohmann::ordered_json& o, const std::string& s, size_t n,
                               unsigned u, int i, const std::vector<std::string>& texts,
                               std::chrono::nanoseconds elapsed) {
  UseJsonInTests(j, s, i);
  UseJsonInTests(o, s, i);
  EXPECT_EQ(n, u);
  EXPECT_EQ(i, i);
  EXPECT_EQ(texts, texts);
  EXPECT_GE(elapsed, std::chrono::milliseconds(1));
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  (void)testing::PrintToString(n);
  (void)testing::PrintToString(u);
  (void)testing::PrintToString(i);
  (void)testing::PrintToString(elapsed);
}

inline void UseTestRegex(const std::string& s) {
  std::regex re(s);
  std::regex folded(s, std::regex::icase);
  std::smatch m;
  (void)std::regex_match(s, m, re);
  (void)std::regex_match(s, folded);
  (void)std::regex_search(s, m, re);
  (void)std::regex_search(s, re);
  for (std::sregex_iterator it(s.begin(), s.end(), re), end; it != end; ++it) (void)it->str();
  (void)std::regex_replace(s, re, "");
}

inline void UseTestExecutors(boost::asio::io_context& io) {
  boost::asio::any_io_executor plain = io.get_executor();
  boost::asio::any_io_executor serial = boost::asio::make_strand(io);
  auto flag = std::make_shared<bool>(false);
  std::shared_ptr<bool> copy = flag;
  (void)plain, (void)serial, (void)copy;
}

}  // namespace zelk::pch_detail
