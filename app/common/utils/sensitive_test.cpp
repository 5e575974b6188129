#include "app/common/utils/sensitive.h"

#include <gtest/gtest.h>

namespace zelk::ui {
namespace {

TEST(Sensitive, MasksWhereTheUserGoesAndKeepsLocalAddresses) {
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"dial https://www.example.com/path?q=1 ok", "dial https://****/path?q=1 ok"},
      {"[TCP] 127.0.0.1:5000 --> api.example.org:443", "[TCP] 127.0.0.1:5000 --> a****.org:443"},
      {"resolved 8.8.4.4 and 192.168.1.7", "resolved 8.**** and 192.168.1.7"},
      {"to [2001:db8::1]:443", "to [****]:443"},
      {"version 1.2.3 of 999.1.1.1", "version 1.2.3 of 999.1.1.1"},
      {"no address here", "no address here"},
  };
  for (const auto& c : cases) EXPECT_EQ(filterSensitiveDomains(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk::ui
