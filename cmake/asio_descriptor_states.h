// Where Asio's per-socket reactor states live. The reactor keeps the state of every socket it
// has registered at once in a free list for reuse and never hands one back to the allocator;
// taken from the heap, those small states stay scattered among the memory of the connections
// they served and, after a burst of connections closes, pin its pages: the resident set stayed
// at four times its start, with nearly all of the heap free. They come from slabs of their own
// instead, so the memory the connections freed can go back to the system.
#pragma once

#include <cstddef>

namespace zelk::asio_states {

// A block for one reactor state (thread-safe); never fails but by std::bad_alloc.
void* Allocate(std::size_t size);
void Free(void* p);

// States handed out and not freed, and whether p is inside the slabs (for tests).
std::size_t InUse();
bool FromSlabs(const void* p);

}  // namespace zelk::asio_states
