/*
 * Tests the stamp conversions by themselves and the exchange against a local NtpResponder, whose
 * clock offset or silence each test chooses. QueryAt runs the coroutine to its end with a direct
 * dialer, so the tests can use the result like that of a plain call.
 */
#include "kernel/ntp/service/query.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"
#include "kernel/component/dialer/dialer.h"
#include "kernel/ntp/service/test_responder.h"

namespace zelk::ntp::service {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

TEST(NtpTime, ConvertsBothWays) {
  EXPECT_EQ(ToNtpTime(system_clock::time_point{}), uint64_t{2'208'988'800} << 32);
  const auto t = system_clock::time_point{} + 1'700'000'000s + 250ms;
  EXPECT_EQ(ToNtpTime(t) & 0xffffffffu, uint64_t{1} << 30);  // a quarter second
  EXPECT_EQ(FromNtpTime(ToNtpTime(t)), t);
  // Past 2036 the seconds wrap: a stamp with the top bit clear is in the next era.
  const auto later = system_clock::time_point{} + 2'200'000'000s;
  // 2'200'000'000 + 2'208'988'800 exceeds 2^32 by 114'021'504, a small number whose top bit is
  // clear.
  EXPECT_EQ(ToNtpTime(later) >> 63, 0u);
  EXPECT_EQ(FromNtpTime(ToNtpTime(later)), later);
}

Result<QueryResult> QueryAt(std::string address, Context ctx = Context::Background()) {
  return zelk::testing::RunTask([&]() -> netio::Task<Result<QueryResult>> {
    co_return co_await Query(ctx, std::make_shared<dialer::Dialer>(dialer::NewDialer()), address);
  });
}

TEST(NtpQuery, MeasuresTheServersOffset) {
  // One server ahead and one behind, so a wrong sign in the offset cannot pass.
  for (auto offset : {2000ms, -1500ms}) {
    testing::NtpResponder server({.offset = offset});
    auto r = QueryAt(server.Address());
    ASSERT_TRUE(r) << r.error().Message();
    // The tolerance leaves room for scheduling delays and is far below both offsets.
    EXPECT_LT(std::chrono::abs(r->offset - offset), 100ms) << r->offset.count();
    EXPECT_LT(std::chrono::abs(r->time - (system_clock::now() + offset)), 200ms);
    EXPECT_EQ(server.first_byte(), 0xE3);
  }
}

TEST(NtpQuery, TheContextEndsAQueryNobodyAnswers) {
  testing::NtpResponder server({.silent = true});
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto r = QueryAt(server.Address(), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsTimeout()) << r.error().Message();
  // Below the 5 seconds of the exchange's own deadline, so it was the context that ended the
  // query.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace zelk::ntp::service
