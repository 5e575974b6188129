/*
 * Turns rtnetlink notifications into callbacks. NetworkUpdateMonitor owns a thread that waits on a
 * netlink socket and an eventfd, gathers a burst of messages and calls its callbacks.
 * DefaultInterfaceMonitor registers one of these, re-reads the default route on each call and
 * reports only real changes. Both copy their callback list under the mutex and call it unlocked,
 * so a callback may register another without a deadlock.
 */
#include "kernel/tun/monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/common/cpus/cpus.h"
#include "kernel/common/log/log.h"
#include "kernel/tun/netlink.h"

namespace zelk::tun {

void NetworkUpdateMonitor::RegisterCallback(Callback cb) {
  std::lock_guard l(mu_);
  callbacks_.push_back(std::move(cb));
}

Result<void> NetworkUpdateMonitor::Start() {
  sock_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (sock_ < 0) return Failf("netlink socket: {}", std::strerror(errno));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Failf("netlink bind: {}", std::strerror(errno));
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Failf("eventfd: {}", std::strerror(errno));
  // Started last, so Loop finds both descriptors ready. After an earlier failure, Close still
  // releases what was opened.
  thread_ = std::thread([this] {
    RunOnProcessCpus();
    Loop();
  });
  return {};
}

void NetworkUpdateMonitor::Loop() {
  std::vector<char> buf(64 * 1024);
  pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the socket, so a pending Close wins over further changes.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Drain the burst, then let a short quiet time pass so one change gives one call.
    bool any = false;
    for (;;) {
      ssize_t n = ::recv(sock_, buf.data(), buf.size(), 0);
      if (n > 0) {
        any = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {  // overrun: something changed anyway
        any = true;
        continue;
      }
      break;
    }
    if (!any) continue;
    pollfd quiet[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // A message that arrives during these 50 ms stays queued and starts the next turn, so it is
    // not lost.
    if (::poll(quiet, 2, 50) > 0 && quiet[1].revents) return;
    std::vector<Callback> cbs;
    {
      std::lock_guard l(mu_);
      cbs = callbacks_;
    }
    for (auto& cb : cbs) cb();
  }
}

Result<void> NetworkUpdateMonitor::Close() {
  // The order matters: wake the thread, join it, and only then close the descriptors it polls. A
  // callback must not call this, since the thread would join itself.
  if (wake_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) ::close(sock_);
  if (wake_ >= 0) ::close(wake_);
  sock_ = wake_ = -1;
  return {};
}

void DefaultInterfaceMonitor::RegisterCallback(Callback cb) {
  std::lock_guard l(mu_);
  callbacks_.push_back(std::move(cb));
}

Result<void> DefaultInterfaceMonitor::Start() {
  auto idx = netlink::DefaultRouteInterface(false);
  if (!idx) return Fail(idx.error());
  // IPv4 decides; IPv6 is asked only when IPv4 has no default route, and a failed IPv6 lookup
  // leaves the index at 0.
  if (*idx == 0) {
    auto idx6 = netlink::DefaultRouteInterface(true);
    if (idx6) idx = idx6;
  }
  {
    std::lock_guard l(mu_);
    current_.Index = *idx;
    char name[IF_NAMESIZE] = {};
    current_.Name = *idx && ::if_indextoname(static_cast<unsigned>(*idx), name) ? name : "";
  }
  if (network_)
    network_->RegisterCallback([this] {
      if (!closed_.load()) Check();
    });
  return {};
}

void DefaultInterfaceMonitor::Check() {
  auto idx = netlink::DefaultRouteInterface(false);
  if (idx && *idx == 0) idx = netlink::DefaultRouteInterface(true);
  // A failed read says nothing about the route, so the last known interface stays.
  if (!idx) return;
  DefaultInterface now;
  now.Index = *idx;
  char name[IF_NAMESIZE] = {};
  if (now.Index && ::if_indextoname(static_cast<unsigned>(now.Index), name)) now.Name = name;
  // The interface can vanish between the route dump and the name lookup; without a name it counts
  // as lost.
  if (now.Name.empty()) now.Index = 0;
  std::vector<Callback> cbs;
  {
    std::lock_guard l(mu_);
    if (now.Index == current_.Index && now.Name == current_.Name) return;
    current_ = now;
    cbs = callbacks_;
  }
  for (auto& cb : cbs) cb(now.Index ? &now : nullptr);
}

Result<void> DefaultInterfaceMonitor::Close() {
  // The callback stays registered with the network monitor, so this flag is what silences it.
  closed_.store(true);
  return {};
}

DefaultInterface DefaultInterfaceMonitor::Current() const {
  std::lock_guard l(mu_);
  return current_;
}

}  // namespace zelk::tun
