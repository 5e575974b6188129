#include "app/deployment/deployment.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zelk::app {
namespace {

TEST(Deployment, ReadsTheFileAndRejectsBadShapes) {
  std::string path = ::testing::TempDir() + "/deployment_" + std::to_string(::getpid()) + ".json";
  std::filesystem::remove(path);
  EXPECT_TRUE(DeploymentSettings::Load(path).value().ipLookupEndpoints.empty());
  std::ofstream(path) << R"({"ipLookupEndpoints": ["a", "b", "c", "d", "e", "f", "g"]})";
  EXPECT_EQ(DeploymentSettings::Load(path).value().ipLookupEndpoints.size(), 7u);
  for (const char* bad : {R"({"ipLookupEndpoints": ["a"]})", R"({"ipLookupEndpoints": "a"})", "[]", "{"}) {
    std::ofstream(path) << bad;
    EXPECT_FALSE(DeploymentSettings::Load(path)) << bad;
  }
  std::filesystem::remove(path);
  ::setenv("ZELKCLOUD_DEPLOYMENT", "/etc/x.json", 1);
  EXPECT_EQ(DeploymentSettings::Path(), "/etc/x.json");
  ::unsetenv("ZELKCLOUD_DEPLOYMENT");
}

}  // namespace
}  // namespace zelk::app
