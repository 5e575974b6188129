// Test support of the setup action: a temporary home as the action reads it, the stored file
// of one profile and the geo databases the core's folder must hold.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/core/controller/core_controller.h"

namespace zelk::app::testing {

// "<temp>/<name>_<pid>" made afresh with profiles/<id>.yaml, and "<home>-assets/data" with the
// geo databases. The keys of the configuration file are the tests' own.
inline std::string MakeSetupHome(const std::string& name, int64_t profileId) {
  ::setenv("ZELKCLOUD_CONFIG_KEYS", ZELK_TEST_CONFIG_KEYS, 1);
  const std::string home = ::testing::TempDir() + "/" + name + "_" + std::to_string(::getpid());
  std::filesystem::remove_all(home);
  std::filesystem::create_directories(home + "/profiles");
  std::ofstream(home + "/profiles/" + std::to_string(profileId) + ".yaml") << "stored";
  std::filesystem::create_directories(home + "-assets/data");
  for (const char* geo : CoreController::kGeoDatabases) std::ofstream(home + "-assets/data/" + geo) << "geo";
  return home;
}

}  // namespace zelk::app::testing
