// A fresh kernel home directory for each test, so provider paths resolve inside it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kernel/api/path.h"

namespace zelk::adapter::provider {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-provider-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    old_home_ = api::Path().HomeDir();
    api::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    api::Path().SetHomeDir(old_home_);
    std::filesystem::remove_all(home_);
  }
  std::string home_;
  std::string old_home_;
};

}  // namespace zelk::adapter::provider
