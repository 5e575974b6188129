// Test support: where the tests of the widgets and pages keep the pictures they take.
#pragma once

#include <string>

#include "kernel/common/testing/tree_paths.h"

namespace zelk::app::testing {

// shots/ beside the test program: one folder for the pictures of every package of its area.
inline std::string ShotDir() { return (::zelk::testing::TestProgramDir() / "shots").string(); }

}  // namespace zelk::app::testing
