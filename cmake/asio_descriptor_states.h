// Where Asio's per-socket reactor states live. Taken from the heap, those small states stay
// scattered among the memory of the connections they served and, after a burst of
// connections closes, pin its pages: they come from slabs of their own instead. A reactor
// keeps the state of a socket it has closed for its next socket, as Asio's own pool does
// (it may still meet the state in events it read before the close); here those idle states
// are parked by reactor, the lowest-addressed first out, so that after a burst the last slabs
// fall idle, and a slab idle for long enough is freed with its states. An event read before
// the close queues the state itself as an operation, so a slab goes only once a barrier posted
// to each reactor's own io_context after its states were parked has run: that queue is FIFO,
// and what was queued before the barrier has run by then.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace zelk::asio_states {

// A raw block for one reactor state (thread-safe); never fails but by std::bad_alloc.
void* Allocate(std::size_t size);
// The block of a state already destroyed.
void Free(void* p);

// A state that its reactor (`owner`) has done with, still constructed, kept for that
// reactor's next socket; and the lowest-addressed one `owner` parked (null when none).
void Park(void* state, const void* owner);
void* Unpark(const void* owner);

// The io_context whose reactor may have its slabs released: io must be run by one thread
// (a runtime's I/O thread), and be withdrawn once its queue is gone (after its shutdown)
// and before it is destroyed; the barriers it owes then count as run, and the states it
// parked are destroyed. States parked by a reactor not served keep their slab. Defined with
// the reactor (asio_impl.cpp).
void ServeReleases(boost::asio::io_context& io);
void WithdrawReleases(boost::asio::io_context& io);

// The same by the reactor's key (the `owner` of Park): `post` runs its argument on the
// reactor's thread after every operation queued there before the call.
void ServeReleases(const void* owner, std::function<void(std::function<void()>)> post);
void WithdrawReleases(const void* owner);

// Runs `task` on the thread of every reactor served, behind the barriers of the releases
// before the call (so after the slabs they free have gone); the number of reactors posted to.
std::size_t PostToServed(const std::function<void()>& task);

// Releases every slab none of whose states has been in use for `quiet`, bar the first
// `reserve` of them, kept for the next sockets, and whose parked states all belong to served
// reactors: nothing is handed out of it from now on, and once each of those reactors has run
// its barrier its states are destroyed and the slab freed (at once when it holds no parked
// state). Returns the slabs released. Parked states are destroyed with the function the
// reactor's unit sets.
std::size_t ReleaseQuietSlabs(std::chrono::steady_clock::duration quiet, std::size_t reserve);
void SetStateDestructor(void (*destroy)(void*));

// The defaults: a slab idle for half a second, one slab in reserve (the statistics release
// memory a tick after a burst has ended, and a burst's slabs are reused while it lasts). For
// a thread that serves no I/O.
std::size_t ReleaseQuietSlabs();

// For tests: states in use (handed out, neither parked nor freed), states parked, slabs
// held (those released and waiting for their barriers included), and whether p is inside
// the slabs.
std::size_t InUse();
std::size_t Parked();
std::size_t SlabCount();
bool FromSlabs(const void* p);

}  // namespace zelk::asio_states
