/*
 * Creates the gate on first call and never destroys it.
 */
#include "core/common/delay_test_slots.h"

namespace zelk::core {

AsyncSemaphore& delayTestSlots() {
  static auto* slots = new AsyncSemaphore(kDelayTestSlots);
  return *slots;
}

}  // namespace zelk::core
