/*
 * Checks the time text and the JSON built on it. The output depends on the process time zone, so
 * each test runs its expectations inside WithTZ, with At building the exact instants.
 */
#include "kernel/api/adapters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

namespace zelk::api {
namespace {

// Runs the body with the process time zone set to `tz`, restoring it afterwards.
template <class F>
void WithTZ(const char* tz, F&& body) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the pointer getenv returned; afterwards old only
  // tells whether TZ was set at all.
  std::string saved = old ? old : "";
  ::setenv("TZ", tz, 1);
  ::tzset();
  body();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The cast to the clock's own duration is needed because its tick may be coarser than a
// nanosecond.
std::chrono::system_clock::time_point At(int64_t unixSeconds, int64_t nanos) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(unixSeconds) + std::chrono::nanoseconds(nanos)));
}

TEST(AdaptersTest, RFC3339Texts) {
  WithTZ("UTC0", [] {
    EXPECT_EQ(FormatRFC3339(At(1700000000, 0)), "2023-11-14T22:13:20Z");
    EXPECT_EQ(FormatRFC3339(At(1700000000, 120000000)), "2023-11-14T22:13:20.12Z");
    EXPECT_EQ(FormatRFC3339(At(1700000000, 123456789)), "2023-11-14T22:13:20.123456789Z");
  });
  // POSIX TZ offsets count westward, so "XXX-8" lies eight hours east of UTC and prints +08:00.
  WithTZ("XXX-8", [] { EXPECT_EQ(FormatRFC3339(At(1700000000, 0)), "2023-11-15T06:13:20+08:00"); });
  WithTZ("XXX+3:30", [] { EXPECT_EQ(FormatRFC3339(At(1700000000, 500000000)), "2023-11-14T18:43:20.5-03:30"); });
}

TEST(AdaptersTest, DelayJSON) {
  WithTZ("UTC0", [] {
    ProxyState state{true, {{At(1700000000, 0), 120}, {At(1700000001, 0), 0}}};
    EXPECT_EQ(nlohmann::ordered_json(state).dump(),
              R"({"alive":true,"history":[{"time":"2023-11-14T22:13:20Z","delay":120},)"
              R"({"time":"2023-11-14T22:13:21Z","delay":0}]})");
    EXPECT_EQ(nlohmann::json(ProxyState{}).dump(), R"({"alive":false,"history":[]})");
  });
}

}  // namespace
}  // namespace zelk::api
