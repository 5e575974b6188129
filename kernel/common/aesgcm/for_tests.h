// What only the tests call; kept out of aesgcm.h, which the kernel's precompiled header holds.
#pragma once

namespace zelk::aesgcm {

// From this call on no key is made, as on a CPU without those instructions, so that the
// callers' OpenSSL branch, which most CPUs take, runs on this one too
// (cmake/test_aes_gcm_choice.cpp). Keys made before stay usable.
void MakeNoKeysForTests();

}  // namespace zelk::aesgcm
