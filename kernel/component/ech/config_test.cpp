#include "kernel/component/ech/config.h"

#include <gtest/gtest.h>

#include "kernel/common/testing/run_task.h"

namespace zelk::ech {
namespace {

// The parts of a client TLS configuration that ECH touches.
struct FakeTLS {
  std::string ServerName = "inner.example";
  ConfigList EncryptedClientHelloConfigList;
  uint16_t MinVersion = 0;
  uint16_t MaxVersion = 0;
};

Result<> Handle(ConfigPtr config, FakeTLS& tls) {
  // RunTask returns only with the result, so the pointer to tls stays valid for the whole awaited
  // call.
  return testing::RunTask([&] { return ClientHandleOn(config, Context::Background(), &tls); });
}

TEST(ECHConfig, AFixedListIsDecodedOnceAndServedForEveryName) {
  auto config = NewFixedConfig("AAQBAgME");
  ASSERT_TRUE(config.has_value());
  for (const char* name : {"a.example", "b.example"}) {
    FakeTLS tls;
    tls.ServerName = name;
    ASSERT_TRUE(Handle(*config, tls).has_value());
    // "AAQB" decodes to 0, 4, 1 and "AgME" to 2, 3, 4.
    EXPECT_EQ(tls.EncryptedClientHelloConfigList, (ConfigList{0, 4, 1, 2, 3, 4}));
  }
  // The "!" lies outside the base64 alphabet, so creation itself fails.
  auto bad = NewFixedConfig("AAQ!");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("base64 decode ech config string failed: ")) << bad.error().Message();
}

TEST(ECHConfig, ALookupAsksForTheQueryNameElseTheServerName) {
  std::vector<std::string> asked;
  ECHLookup lookup = [&asked](Context, std::string host) -> Task<Result<ConfigList>> {
    asked.push_back(host);
    if (host == "missing.example") co_return Fail(Error("no ECH config found in DNS records"));
    // Returns the host's own bytes, so the stored list shows which name was looked up.
    co_return ConfigList(host.begin(), host.end());
  };
  FakeTLS tls;
  ASSERT_TRUE(Handle(NewLookupConfig("", lookup), tls).has_value());
  EXPECT_EQ(tls.EncryptedClientHelloConfigList, ConfigList(tls.ServerName.begin(), tls.ServerName.end()));
  ASSERT_TRUE(Handle(NewLookupConfig("query.example", lookup), tls).has_value());
  EXPECT_EQ(asked, (std::vector<std::string>{"inner.example", "query.example"}));

  auto failed = Handle(NewLookupConfig("missing.example", lookup), tls);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "resolve ECH config error: no ECH config found in DNS records");
  // The lookup's error must survive as the cause, not just as text inside the new message.
  ASSERT_NE(failed.error().Cause(), nullptr);
  EXPECT_EQ(failed.error().Cause()->Message(), "no ECH config found in DNS records");
}

TEST(ECHConfig, ClientHandleRaisesSetVersionBoundsToTLS13) {
  const struct {
    uint16_t min, max, want_min, want_max;
  } cases[] = {
      {0x0303, 0, 0x0304, 0},
      {0, 0, 0, 0},
      {0x0301, 0x0303, 0x0304, 0x0304},
      {0x0304, 0x0304, 0x0304, 0x0304},
  };
  auto config = *NewFixedConfig("AAA=");
  for (const auto& c : cases) {
    FakeTLS tls;
    tls.MinVersion = c.min;
    tls.MaxVersion = c.max;
    ASSERT_TRUE(Handle(config, tls).has_value());
    EXPECT_EQ(tls.MinVersion, c.want_min);
    EXPECT_EQ(tls.MaxVersion, c.want_max);
  }
}

TEST(ECHConfig, NoConfigLeavesTheTLSConfigurationAlone) {
  FakeTLS tls;
  // A bound below TLS 1.3 would be raised if the list were applied, so its survival shows that the
  // step was skipped.
  tls.MinVersion = 0x0303;
  ASSERT_TRUE(Handle(nullptr, tls).has_value());
  EXPECT_TRUE(tls.EncryptedClientHelloConfigList.empty());
  EXPECT_EQ(tls.MinVersion, 0x0303);
}

}  // namespace
}  // namespace zelk::ech
