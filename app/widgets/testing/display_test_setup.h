// Included by the test files that show windows: registers the virtual display, once per test
// program however many files include it (the leak checker's note on the font configuration's
// caches is in cmake/test_sanitizer_options.cpp).
#pragma once

#include <gtest/gtest.h>

#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/virtual_display_testing.h"

namespace zelk::app::testing {

inline const ::testing::Environment* const kDisplayEnvironment =
    ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

}  // namespace zelk::app::testing
