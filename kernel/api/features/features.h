// The processor variant this program was built for, fixed at build time; empty when the build
// does not set it. The self-updater reads the x86-64 level to pick the matching release.
#pragma once

#include <string_view>

namespace zelk::api::features {

// ARM architecture version ("5", "6", "7").
extern const std::string_view ARMVersion;
// MIPS floating-point mode ("hardfloat", "softfloat").
extern const std::string_view MIPSFloat;
// x86-64 microarchitecture level ("v1" ... "v4").
extern const std::string_view AMD64Level;

}  // namespace zelk::api::features
