// Invariant checks of the fuzz targets: a failed check prints what broke and aborts, which
// libFuzzer reports as a crash (with the input saved) and the corpus replay as a failed test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define ZELK_FUZZ_CHECK(cond, what)                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: invariant failed: %s (%s)\n", __FILE__, __LINE__, what, #cond); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)
