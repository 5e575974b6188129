// The cheapest relay this bench can set beside the core: it accepts, connects to the origin and
// moves whatever either side sends to the other, and nothing else (no handshake, no rule, no
// record, no log). Its rate against the direct loop is what any relay can reach in the bench,
// so a relay's own cost is told apart from the cost of a second connection on the machine.
// One thread per usable CPU, held to it, each with its own listener of one SO_REUSEPORT group
// that steers a client by the CPU its packets arrive on, as the core's I/O threads are set up.
// A reset from either side is passed on as a reset, as the core does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "bench/plain_socket.h"
#include "kernel/common/cpus/cpus.h"

namespace zelk::bench {

namespace bare_relay {

// The two sockets of one relayed connection; each epoll entry points at one side.
struct Pair;
struct Side {
  Pair* pair;
  int index;
};
struct Pair {
  std::array<int, 2> fd{-1, -1};
  std::array<Side, 2> side{Side{this, 0}, Side{this, 1}};
  std::array<bool, 2> ended{false, false};  // the side has sent its FIN
  bool closed = false;                      // freed after the batch of events it was closed in, which may name it again
};

inline void Close(Pair* p, bool reset, std::vector<Pair*>& closed) {
  for (int fd : p->fd) {
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  p->closed = true;
  closed.push_back(p);
}

inline int Listener(uint16_t port, int cpu) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (cpu >= 0) ::setsockopt(fd, SOL_SOCKET, SO_INCOMING_CPU, &cpu, sizeof cpu);
  const sockaddr_in sa = LoopbackAddr(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one client and connects it to the origin (a blocking connect: on loopback it
// completes within the call); both sockets stay blocking, and reads never wait (MSG_DONTWAIT).
inline void Accept(int listener, int ep, const sockaddr_in& origin) {
  int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0 || ::connect(up, reinterpret_cast<const sockaddr*>(&origin), sizeof origin) != 0) {
    if (up >= 0) ::close(up);
    ::close(client);
    return;
  }
  auto* p = new Pair;
  p->fd = {client, up};
  for (auto& s : p->side) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &s;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, p->fd[size_t(s.index)], &ev);
  }
}

// Moves what one side has to the other. The messages of this bench are far smaller than a
// socket's buffer, so a blocking send never waits.
inline void Move(Side* s, int ep, std::vector<Pair*>& closed) {
  Pair* p = s->pair;
  if (p->closed) return;
  const int from = p->fd[size_t(s->index)], to = p->fd[size_t(1 - s->index)];
  std::array<char, 16384> buf;
  const ssize_t n = ::recv(from, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) {
    if (::send(to, buf.data(), size_t(n), MSG_NOSIGNAL) != n) Close(p, true, closed);
    return;
  }
  if (n < 0 && errno == EAGAIN) return;
  if (n < 0) {
    Close(p, true, closed);
    return;
  }
  p->ended[size_t(s->index)] = true;
  if (p->ended[size_t(1 - s->index)]) {
    Close(p, false, closed);
    return;
  }
  ::shutdown(to, SHUT_WR);
  ::epoll_ctl(ep, EPOLL_CTL_DEL, from, nullptr);  // level-triggered: an ended side stays readable
}

inline void Serve(int listener, sockaddr_in origin) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  std::array<epoll_event, 64> events;
  std::vector<Pair*> closed;
  for (;;) {
    const int n = ::epoll_wait(ep, events.data(), int(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      if (events[size_t(i)].data.ptr == nullptr) {
        Accept(listener, ep, origin);
      } else {
        Move(static_cast<Side*>(events[size_t(i)].data.ptr), ep, closed);
      }
    }
    for (Pair* p : closed) delete p;
    closed.clear();
  }
}

}  // namespace bare_relay

// Relays 127.0.0.1:port to 127.0.0.1:origin until the process is ended; returns only when no
// listener could be opened.
inline void RunBareRelay(uint16_t port, uint16_t origin) {
  const sockaddr_in to = LoopbackAddr(origin);
  std::vector<int> cpus = UsableCpus();
  const bool hold = cpus.size() > 1 && ReuseportSteersByIncomingCpu();
  if (cpus.empty()) cpus.push_back(-1);
  std::vector<std::thread> threads;
  for (int cpu : cpus) {
    const int l = bare_relay::Listener(port, hold ? cpu : -1);
    if (l < 0) break;
    threads.emplace_back(bare_relay::Serve, l, to);
    if (hold) (void)HoldToCpu(threads.back().native_handle(), cpu);
  }
  for (auto& t : threads) t.join();
}

}  // namespace zelk::bench
