// Test support with plain blocking sockets: a loopback port free for TCP and UDP right now, a
// socket bound to a loopback port the system picks, and whether something accepts on a
// loopback port.
#pragma once

#include <string>

namespace zelk::testing {

// A port for a peer process that must be told its port before it binds. Ports come from below
// the kernel's ephemeral range, so a socket bound to port 0 or an outgoing connection elsewhere
// in a parallel test run cannot take the port between this call and the peer's bind; and each
// is reserved for the life of the calling process (LoopbackPortReservation), so that no other
// test process is handed it meanwhile.
int FreeLoopbackPort();
// The file whose lock (flock) reserves a port handed out by FreeLoopbackPort.
std::string LoopbackPortReservation(int port);
// Waits until this process holds the reservation of a fixed port, one a program under test
// always listens on (FreeLoopbackPort never hands it out), so that the test processes that
// start that program take turns, however many test runs share the machine. Held for the rest
// of the process's life; a second call for the port returns at once. Where no reservation can
// be made (no writable /tmp) it returns at once, as FreeLoopbackPort goes on without one; false
// only when the lock itself fails.
bool WaitForFixedLoopbackPort(int port);
bool LoopbackAccepts(int port);
// Whether a UDP socket of this network namespace that a datagram to 127.0.0.1:port reaches is
// bound (to 127.0.0.1, 0.0.0.0, [::] or [::ffff:127.0.0.1] on that port), read from
// /proc/net/udp and /proc/net/udp6 without touching the port.
bool LoopbackUdpBound(int port);

// A socket of `type` (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 on a port the system picks,
// which goes to *port; -1 when the socket cannot be had.
int BindLoopback(int type, int* port);

}  // namespace zelk::testing
