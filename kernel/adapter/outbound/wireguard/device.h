// A WireGuard device in user space: the peers of one interface, their handshakes (ours, and
// our answers to those a peer starts), sessions and timers (rekey, retries, keepalives),
// cryptokey routing of the stack's packets to the peer whose allowed IPs hold their
// destination, and one UDP socket of the kernel's dialer that carries every message.
// AmneziaWG's special and junk packets, prefixes and message types are applied when set
// (amnezia.h); otherwise reserved
// bytes go into bytes 1 to 3 of every message. All state lives on the device's strand.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/wireguard/amnezia.h"
#include "kernel/transport/wireguard/noise.h"
#include "kernel/tun/netstack/stack.h"

namespace zelk::outbound::wireguard {

namespace wg = zelk::transport::wireguard;

struct Prefix {
  netio::IPAddr addr;
  int bits = 0;
  bool Contains(const netio::IPAddr& ip) const;
};

struct DevicePeer {
  wg::Key publicKey{}, presharedKey{};
  netio::Addr endpoint;
  std::vector<Prefix> allowedIPs;
  int persistentKeepalive = 0;  // seconds; 0 for none
  std::optional<std::array<uint8_t, 3>> reserved;
};

using wg::Obfuscation;

struct DeviceConfig {
  std::string name;  // for log lines
  wg::Key privateKey{};
  std::vector<DevicePeer> peers;
  std::optional<Obfuscation> amnezia;              // set: no reserved bytes
  std::optional<std::array<uint8_t, 3>> reserved;  // the default of peers without their own
};

class Device {
 public:
  virtual ~Device() = default;
  // Starts the packet loops and timers over the socket.
  static std::shared_ptr<Device> Start(DeviceConfig config, std::shared_ptr<tun::netstack::Stack> stack,
                                       netio::PacketConnPtr socket, boost::asio::any_io_executor ex);
  // Stops the loops and closes the socket; idempotent, from any thread, also racing the
  // destruction of the device's event loop. The device also closes as that loop is destroyed,
  // and its tasks, which alone own it, go with the loop: what Start returns is a handle that
  // may outlive both.
  // Either way the packets it took from the stack and has not sealed (those waiting for a
  // handshake among them) go back to the stack for the device that follows.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Sessions made so far (tests).
  virtual int Handshakes() const = 0;
};

}  // namespace zelk::outbound::wireguard
