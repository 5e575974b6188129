// Where Asio's per-socket reactor states live. Taken from the heap, those small states stay
// scattered among the memory of the connections they served and, after a burst of
// connections closes, pin its pages: they come from slabs of their own instead. A reactor
// keeps the state of a socket it has closed for its next socket, as Asio's own pool does
// (it may still meet the state in events it read before the close); here those idle states
// are parked by reactor, the lowest-addressed first out, so that after a burst the last slabs
// fall idle, and a slab idle for long enough is freed with its states.
#pragma once

#include <chrono>
#include <cstddef>

namespace zelk::asio_states {

// A raw block for one reactor state (thread-safe); never fails but by std::bad_alloc.
void* Allocate(std::size_t size);
// The block of a state already destroyed.
void Free(void* p);

// A state that its reactor (`owner`) has done with, still constructed, kept for that
// reactor's next socket; and the lowest-addressed one `owner` parked (null when none).
void Park(void* state, const void* owner);
void* Unpark(const void* owner);

// Destroys the parked states of every slab none of whose states has been in use for `quiet`
// and frees those slabs, bar the first `reserve` of them, kept for the next sockets. Returns
// the slabs freed. Parked states are destroyed with the function the reactor's unit sets.
std::size_t ReleaseQuietSlabs(std::chrono::steady_clock::duration quiet, std::size_t reserve);
void SetStateDestructor(void (*destroy)(void*));

// The defaults: a slab idle for half a second, one slab in reserve. A reactor runs the events
// it read before a close within the same pass of its queue, far sooner; and the statistics
// release memory a tick after a burst has ended. For a thread that serves no I/O.
std::size_t ReleaseQuietSlabs();

// For tests: states in use (handed out, neither parked nor freed), states parked, slabs
// held, and whether p is inside the slabs.
std::size_t InUse();
std::size_t Parked();
std::size_t SlabCount();
bool FromSlabs(const void* p);

}  // namespace zelk::asio_states
