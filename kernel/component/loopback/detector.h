// Loopback detection for the DIRECT outbounds. A connection the kernel receives from one of
// DIRECT's own sockets is DIRECT's traffic come straight back (DIRECT connected to one of our
// own listeners, or a redirect or TUN route delivered its packets to an inbound again);
// relaying it would loop for ever. The detector remembers every open DIRECT stream by its
// remote end and the local port of every open DIRECT packet socket, and refuses to dial on
// behalf of a stream whose (source, destination) is the (local, remote) pair of such a stream.
// The local end alone is not enough: Linux hands connect() sockets the same ephemeral port for
// different destinations, so an unrelated local client often shares its source with one of
// DIRECT's sockets. A stream's local end is asked for once, the first time an inbound reaches
// its remote end: never for the clients of the mixed and SOCKS ports, so a dialled socket
// then never asks the system for it; for TUN and redirect inbounds, whose destination is
// where their own streams go, once per stream. Safe from any number of tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "kernel/api/adapters.h"
#include "kernel/common/xsync/map.h"

namespace zelk::loopback {

// "reject loopback connection"; the refusals wrap it as "<it> to: <remote address>".
Error ErrReject();
// Whether an error is, or wraps, ErrReject().
bool IsReject(const Error& err);

class Detector {
 public:
  Detector();
  // Remembers c by its remote address until c is first closed or dropped; c comes back wrapped
  // (unchanged when that address holds no IP, and then never detected).
  api::ConnPtr NewConn(api::ConnPtr c);
  // The same for a packet socket, keyed by its local port alone.
  api::PacketConnPtr NewPacketConn(api::PacketConnPtr pc);

  // Refuses a TCP stream whose source and destination are the local and remote addresses of
  // an open DIRECT stream. The destination is the address the stream reached: the inbound's
  // raw destination where it recorded one (TUN, redirects), else its local address.
  Result<void> CheckConn(const api::Metadata& metadata) const;
  // Refuses a UDP source on this machine (an interface address or loopback) whose port is
  // that of an open DIRECT packet socket. Fails as well when the interfaces cannot be read.
  netio::Task<Result<void>> CheckPacketConn(const api::Metadata& metadata) const;

  // The streams remembered now: each until it is closed or dropped.
  size_t RememberedStreams() const;

 private:
  // The open streams by remote address.
  struct Streams;
  std::shared_ptr<Streams> streams_;
  std::shared_ptr<xsync::Set<uint16_t>> packet_conn_map_ = std::make_shared<xsync::Set<uint16_t>>();
};

// The switch DISABLE_LOOPBACK_DETECTOR, read once at first use: "1", "t", "T", "TRUE",
// "true" and "True" turn detection off; anything else, or no variable, leaves it on.
bool DetectorDisabled();
// Parses a switch text as above.
bool ParseSwitch(std::string_view text);

// A new detector, or nullptr while detection is switched off.
std::shared_ptr<Detector> NewDetector();

}  // namespace zelk::loopback
