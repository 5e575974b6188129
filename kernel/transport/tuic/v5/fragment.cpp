/*
 * Works out how many fragments a payload needs, refusing counts that do not fit FRAG_TOTAL.
 */
#include "kernel/transport/tuic/v5/fragment.h"

namespace zelk::tuic::v5 {

Result<uint8_t> FragmentCount(size_t payload, size_t fragment_size) {
  if (fragment_size == 0) return Fail(Errorf("tuic: fragment size must be at least 1"));
  // Rounds up: 2500 bytes in pieces of 1000 give 3499 / 1000 = 3. An empty payload gives 0, so
  // WriteFragments sends nothing.
  size_t n = (payload + fragment_size - 1) / fragment_size;
  if (n > 255)
    return Fail(Errorf("tuic: {} bytes need {} fragments of {} bytes, more than 255", payload, n, fragment_size));
  return uint8_t(n);
}

}  // namespace zelk::tuic::v5
