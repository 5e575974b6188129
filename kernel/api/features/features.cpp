/*
 * Turns three build-time macros into string constants; a macro the build leaves undefined becomes
 * an empty string, so the code still compiles.
 */
#include "kernel/api/features/features.h"

#ifndef ZELK_FEATURE_ARM
#define ZELK_FEATURE_ARM ""
#endif
#ifndef ZELK_FEATURE_MIPS
#define ZELK_FEATURE_MIPS ""
#endif
#ifndef ZELK_FEATURE_AMD64
#define ZELK_FEATURE_AMD64 ""
#endif

namespace zelk::api::features {

const std::string_view ARMVersion = ZELK_FEATURE_ARM;
const std::string_view MIPSFloat = ZELK_FEATURE_MIPS;
const std::string_view AMD64Level = ZELK_FEATURE_AMD64;

}  // namespace zelk::api::features
