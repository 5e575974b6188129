/*
 * Drives Load through one temporary file that is rewritten for each case: absent, well formed,
 * misshapen and nested too deeply. It then checks that the environment variable decides what Path
 * returns. The steps share the file and depend on their order, since the first one needs it to be
 * gone.
 */
#include "app/deployment/deployment.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/common/json/testing.h"

namespace zelk::app {
namespace {

TEST(Deployment, ReadsTheFileAndRejectsBadShapes) {
  // The process id keeps test processes that run side by side off each other's file.
  std::string path = ::testing::TempDir() + "/deployment_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(path);
  EXPECT_TRUE(DeploymentSettings::Load(path).value().ipLookupEndpoints.empty());
  // The temporary stream closes at the end of the statement, so the text is written out before
  // Load opens the file.
  std::ofstream(path) << R"({"ipLookupEndpoints": ["a", "b", "c", "d", "e", "f", "g"]})";
  EXPECT_EQ(DeploymentSettings::Load(path).value().ipLookupEndpoints.size(), 7u);
  std::ofstream(path)
      << R"({"remoteConfigSources": ["https://a/x.json", "cfg.example"], "remoteConfigKey": "0123456789abcdef",
    "remoteConfigIv": "fedcba9876543210", "dohResolvers": ["https://a/resolve", "https://b/dns-query", "https://c/dns-query"]})";
  auto remote = DeploymentSettings::Load(path).value();
  EXPECT_EQ(remote.remoteConfigSources, (std::vector<std::string>{"https://a/x.json", "cfg.example"}));
  EXPECT_EQ(remote.remoteConfigKey, "0123456789abcdef");
  EXPECT_EQ(remote.dohResolvers.size(), 3u);
  EXPECT_EQ(remote.appUpdateUrl, "");
  std::ofstream(path) << R"({"appUpdateUrl": "https://updates.example/linux.json"})";
  EXPECT_EQ(DeploymentSettings::Load(path).value().appUpdateUrl, "https://updates.example/linux.json");
  // The two "short" values agree in size but have 5 bytes instead of 16, while the lone key has 16
  // bytes against an IV of 0.
  for (const char* bad :
       {R"({"appUpdateUrl": "updates.example/linux.json"})",
        R"({"remoteConfigKey": "short", "remoteConfigIv": "short"})", R"({"remoteConfigKey": "0123456789abcdef"})",
        R"({"dohResolvers": ["https://a/resolve"]})", R"({"remoteConfigSources": "a"})",
        R"({"ipLookupEndpoints": ["a"]})", R"({"ipLookupEndpoints": "a"})", "[]", "{"}) {
    std::ofstream(path) << bad;
    EXPECT_FALSE(DeploymentSettings::Load(path)) << bad;
  }
  std::ofstream(path) << ui::testing::DocumentNestedTooDeeply();
  // Excessive nesting gives no object, so it ends in the same message as a document of another
  // type.
  auto deep = DeploymentSettings::Load(path);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), path + ": not a JSON object");
  std::filesystem::remove(path);
  ::setenv("ZELKCLOUD_DEPLOYMENT", "/etc/x.json", 1);
  EXPECT_EQ(DeploymentSettings::Path(), "/etc/x.json");
  ::unsetenv("ZELKCLOUD_DEPLOYMENT");
}

}  // namespace
}  // namespace zelk::app
