// The one translation unit that compiles Boost.Asio and Boost.Beast (separate compilation mode).
#include <new>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>

#include "cmake/asio_descriptor_states.h"

// The reactor's per-socket states come from slabs of their own (see asio_descriptor_states.h).
// Only this unit compiles the reactor, so these are the only uses of its object pool.
namespace boost::asio::detail {

template <>
inline epoll_reactor::descriptor_state* object_pool_access::create<epoll_reactor::descriptor_state, bool>(
    bool locking) {
  void* p = zelk::asio_states::Allocate(sizeof(epoll_reactor::descriptor_state));
  return ::new (p) epoll_reactor::descriptor_state(locking);
}

template <>
inline void object_pool_access::destroy<epoll_reactor::descriptor_state>(epoll_reactor::descriptor_state* o) {
  o->~descriptor_state();
  zelk::asio_states::Free(o);
}

}  // namespace boost::asio::detail

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
