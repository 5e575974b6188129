/*
 * Holds one process-wide flag, initially false; relaxed atomics make it race-free but order no
 * other memory accesses.
 */
#include <atomic>

#include "kernel/transport/quic/connection.h"

namespace zelk::quic {

namespace {
std::atomic<bool> g_gso_disabled{false};
}  // namespace

void SetGsoDisabled(bool disabled) { g_gso_disabled.store(disabled, std::memory_order_relaxed); }
bool GsoDisabled() { return g_gso_disabled.load(std::memory_order_relaxed); }

}  // namespace zelk::quic
