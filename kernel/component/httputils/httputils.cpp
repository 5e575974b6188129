/*
 * Keeps the local and remote address of an HTTP connection in a NetAddr guarded by a lock, and
 * fills it from either side. A server passes in the addresses of a request it received; a client
 * installs a hook through NewAddrContext, and RunGotConn later calls it with the connection
 * obtained. WithClientTrace chains hooks by wrapping the older set in a new one.
 */
#include "kernel/component/httputils/httputils.h"

#include <utility>

#include "kernel/api/metadata.h"

namespace zelk::httputils {

NetAddr::NetAddr(const NetAddr& o) {
  std::lock_guard lock(o.mu_);
  remote_addr_ = o.remote_addr_;
  local_addr_ = o.local_addr_;
}

NetAddr& NetAddr::operator=(const NetAddr& o) {
  // Locking one mutex twice is undefined, so self-assignment must leave before the lock.
  if (this == &o) return *this;
  // Taking both in one scoped_lock avoids a deadlock when two threads assign a pair of objects to
  // each other.
  std::scoped_lock lock(mu_, o.mu_);
  remote_addr_ = o.remote_addr_;
  local_addr_ = o.local_addr_;
  return *this;
}

netio::Addr NetAddr::RemoteAddr() const {
  std::lock_guard lock(mu_);
  return remote_addr_;
}

netio::Addr NetAddr::LocalAddr() const {
  std::lock_guard lock(mu_);
  return local_addr_;
}

void NetAddr::SetRemoteAddr(netio::Addr a) {
  std::lock_guard lock(mu_);
  remote_addr_ = std::move(a);
}

void NetAddr::SetLocalAddr(netio::Addr a) {
  std::lock_guard lock(mu_);
  local_addr_ = std::move(a);
}

void SetAddrFromRequest(NetAddr& netAddr, const RequestAddrs& request) {
  if (!request.RemoteAddr.empty()) {
    api::Metadata parsed;
    if (parsed.SetRemoteAddress(request.RemoteAddr) && parsed.DstIP) {
      netAddr.SetRemoteAddr(netio::Addr::FromIP("tcp", api::Unmap(*parsed.DstIP), parsed.DstPort));
    }
  }
  if (request.LocalAddr) netAddr.SetLocalAddr(*request.LocalAddr);
}

RequestContext WithClientTrace(RequestContext parent, ClientTrace trace) {
  auto old = std::move(parent.trace);
  auto composed = std::make_shared<ClientTrace>();
  // The lambda shares ownership of old, so earlier hooks live as long as the new trace; old may be
  // null.
  composed->GotConn = [hook = std::move(trace.GotConn), old](const GotConnInfo& info) {
    if (hook) hook(info);
    if (old && old->GotConn) old->GotConn(info);
  };
  return RequestContext{std::move(parent.ctx), std::move(composed)};
}

void RunGotConn(const RequestContext& rc, const GotConnInfo& info) {
  if (rc.trace && rc.trace->GotConn) rc.trace->GotConn(info);
}

RequestContext NewAddrContext(std::shared_ptr<NetAddr> netAddr, RequestContext ctx) {
  ClientTrace trace;
  trace.GotConn = [netAddr = std::move(netAddr)](const GotConnInfo& info) {
    if (!netAddr) return;
    netAddr->SetLocalAddr(info.LocalAddr);
    netAddr->SetRemoteAddr(info.RemoteAddr);
  };
  return WithClientTrace(std::move(ctx), std::move(trace));
}

RequestContext NewAddrContext(std::shared_ptr<NetAddr> netAddr, const Context& ctx) {
  return NewAddrContext(std::move(netAddr), RequestContext{ctx, nullptr});
}

}  // namespace zelk::httputils
