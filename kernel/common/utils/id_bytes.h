// Unpredictable bytes for ids a peer or an off-path observer must not guess (connection ids,
// DNS transaction ids), from the kernel's generator a block at a time for each thread.
#pragma once

#include <cstdint>
#include <span>

namespace zelk::utils {

// Fills out from the calling thread's block of getrandom(2) bytes; a forked child never
// repeats its parent's bytes.
void TakeIdBytes(std::span<uint8_t> out);

}  // namespace zelk::utils
