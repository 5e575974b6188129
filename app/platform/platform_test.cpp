#include "app/platform/platform.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "app/common/json/testing.h"

namespace zelk::app {
namespace {

// The core's digest is the manifest's "coreSha256" when it is 64 lower-case hex digits; a
// manifest that is missing, no JSON object or without such a digest gives none.
TEST(CoreDigest, IsTheManifestsDigestOrNone) {
  const std::string dir = ::testing::TempDir() + "/core_digest_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  EXPECT_EQ(readCoreSha256(dir), std::nullopt) << "no manifest";
  const std::string digest(64, 'a');
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"coreSha256":")" + digest + R"(","other":1})", digest},
      {R"({"coreSha256":")" + std::string(64, 'A') + R"("})", std::nullopt},
      {R"({"coreSha256":")" + std::string(63, 'a') + R"("})", std::nullopt},
      {R"({"coreSha256":7})", std::nullopt},
      {R"([")" + digest + R"("])", std::nullopt},
      {R"({"coreSha256":")", std::nullopt},
      {ui::testing::DocumentNestedTooDeeply(), std::nullopt},
  };
  for (const auto& [manifest, expected] : cases) {
    SCOPED_TRACE(manifest.substr(0, 40));
    std::ofstream(dir + "/manifest.json", std::ios::trunc) << manifest;
    EXPECT_EQ(readCoreSha256(dir), expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zelk::app
