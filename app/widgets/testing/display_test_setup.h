// Included by the one source file of a test program that shows windows: registers the virtual
// display, and tells the leak checker about the font configuration's caches, which live as long
// as the process.
#pragma once

#include <gtest/gtest.h>

#include "app/widgets/testing/main_loop_testing.h"
#include "app/widgets/testing/virtual_display_testing.h"

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace zelk::app::testing {

inline const ::testing::Environment* const kDisplayEnvironment = ::testing::AddGlobalTestEnvironment(new VirtualDisplay);

}  // namespace zelk::app::testing
