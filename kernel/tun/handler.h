// What a TUN stack hands its flows to: each TCP connection (served to its end in the task the
// stack starts for it), each UDP datagram with its reply path, and the question whether an ICMP
// echo is answered inside the stack.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "kernel/common/buf/buffer.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/addr.h"
#include "kernel/common/netio/conn.h"

namespace zelk::tun {

// Sends datagrams back to one UDP client as if they came from `from`. Safe from any thread;
// a datagram that does not fit the device's MTU is refused.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  virtual Result<void> WritePacket(std::span<const std::byte> payload, const netio::Addr& from) = 0;
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// One UDP datagram taken from the device: its payload lives in `buffer` (the buffer's bytes).
struct Datagram {
  buf::Buffer buffer;
  netio::Addr source;
  netio::Addr destination;
  PacketWriterPtr writer;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Serves one TCP connection to its end; the stack spawns it on the connection's strand.
  virtual netio::Task<void> NewConnection(netio::ConnPtr conn, netio::Addr source, netio::Addr destination) = 0;
  // Takes one datagram and returns at once.
  virtual void NewPacket(Datagram datagram) = 0;
  // True when an echo request from source to destination is answered inside the stack;
  // false sends it on (where the stack can), or drops it.
  virtual bool AnswerPing(const netio::IPAddr& source, const netio::IPAddr& destination) = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

}  // namespace zelk::tun
