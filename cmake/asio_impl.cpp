// The one translation unit that compiles Boost.Asio and Boost.Beast (separate compilation mode).
#include <new>

#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/object_pool.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cmake/asio_descriptor_states.h"

// The reactor's per-socket states come from slabs of their own, and a closed socket's state is
// parked there rather than on the reactor's own free list (see asio_descriptor_states.h). Only
// this unit compiles the reactor, so these are the only uses of its object pool.
namespace boost::asio::detail {

using zelk_reactor_state = epoll_reactor::descriptor_state;

template <>
inline zelk_reactor_state* object_pool_access::create<zelk_reactor_state, bool>(bool locking) {
  void* p = zelk::asio_states::Allocate(sizeof(zelk_reactor_state));
  return ::new (p) zelk_reactor_state(locking);
}

template <>
inline void object_pool_access::destroy<zelk_reactor_state>(zelk_reactor_state* o) {
  o->~descriptor_state();
  zelk::asio_states::Free(o);
}

// As the pool's own, but a state parked by this reactor comes before a new one.
template <>
template <>
inline zelk_reactor_state* object_pool<zelk_reactor_state>::alloc<bool>(bool locking) {
  auto* o = static_cast<zelk_reactor_state*>(zelk::asio_states::Unpark(this));
  if (!o) o = object_pool_access::create<zelk_reactor_state>(locking);
  object_pool_access::next(o) = live_list_;
  object_pool_access::prev(o) = nullptr;
  if (live_list_) object_pool_access::prev(live_list_) = o;
  live_list_ = o;
  return o;
}

// As the pool's own, but the state is parked instead of kept on the pool's free list, which
// stays empty.
template <>
inline void object_pool<zelk_reactor_state>::free(zelk_reactor_state* o) {
  if (live_list_ == o) live_list_ = object_pool_access::next(o);
  if (object_pool_access::prev(o)) object_pool_access::next(object_pool_access::prev(o)) = object_pool_access::next(o);
  if (object_pool_access::next(o)) object_pool_access::prev(object_pool_access::next(o)) = object_pool_access::prev(o);
  object_pool_access::next(o) = nullptr;
  object_pool_access::prev(o) = nullptr;
  zelk::asio_states::Park(o, this);
}

// The key a reactor parks its states by is its pool of states, a private member: named
// through an explicit instantiation, which access rules do not cover.
using zelk_state_pool_member = object_pool<zelk_reactor_state> epoll_reactor::*;
zelk_state_pool_member zelk_state_pool();
template <zelk_state_pool_member Member>
struct zelk_state_pool_of {
  friend zelk_state_pool_member zelk_state_pool() { return Member; }
};
template struct zelk_state_pool_of<&epoll_reactor::registered_descriptors_>;

}  // namespace boost::asio::detail

namespace zelk::asio_states {

namespace {

const void* ReactorKey(boost::asio::io_context& io) {
  auto& reactor = boost::asio::use_service<boost::asio::detail::epoll_reactor>(io);
  return &(reactor.*boost::asio::detail::zelk_state_pool());
}

}  // namespace

void ServeReleases(boost::asio::io_context& io) {
  ServeReleases(ReactorKey(io), [&io](std::function<void()> barrier) { boost::asio::post(io, std::move(barrier)); });
}

void WithdrawReleases(boost::asio::io_context& io) { WithdrawReleases(ReactorKey(io)); }

}  // namespace zelk::asio_states

namespace {

// Parked states are destroyed where the reactor's state type is known.
[[maybe_unused]] const bool kStateDestructorSet = [] {
  zelk::asio_states::SetStateDestructor(
      [](void* p) { static_cast<boost::asio::detail::zelk_reactor_state*>(p)->~descriptor_state(); });
  return true;
}();

}  // namespace

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
