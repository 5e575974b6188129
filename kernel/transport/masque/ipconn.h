// A CONNECT-IP tunnel as its owner pumps it: one IP packet at a time each way. The stream form
// carries packets in DATAGRAM capsules (type 0) on a request's bodies, with no context ID in
// front of the packet (the HTTP/2 variant of the service this kernel's MASQUE outbound speaks);
// capsules of other types are read and skipped. One reader and one writer may run at once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kernel/common/netio/conn.h"
#include "kernel/common/runtime/semaphore.h"
#include "kernel/transport/masque/capsule.h"

namespace zelk::masque {

class IpConn {
 public:
  virtual ~IpConn() = default;
  virtual Result<void> Close() = 0;
  virtual netio::Task<Result<std::vector<uint8_t>>> ReadPacket() = 0;
  // Sends the packet (changed in place: TTL or hop limit lowered); the ICMP packet to hand
  // back to its sender, if any.
  virtual netio::Task<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<uint8_t> packet) = 0;
  // The largest IP packet a write carries now; a larger one is not sent.
  virtual size_t MaxPacketSize() const = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// The value of the "cf-connect-proto" header of the HTTP/2 variant.
inline constexpr std::string_view kConnectIPProtocolH2 = "cf-connect-ip";

// The largest capsule a stream tunnel takes (an IP packet is at most 65,535 bytes).
inline constexpr size_t kMaxCapsuleLength = 65535;

// DATAGRAM capsules over a pair of bodies (the request body written, the response body read).
class DatagramStream {
 public:
  DatagramStream(netio::ConnPtr requestBody, netio::ConnPtr responseBody)
      : request_body_(std::move(requestBody)), response_body_(std::move(responseBody)) {}
  // "connect-ip: failed to send datagram capsule: %w".
  netio::Task<Result<void>> SendDatagram(std::span<const uint8_t> payload);
  // The value of the next DATAGRAM capsule; read errors as they are.
  netio::Task<Result<std::vector<uint8_t>>> ReceiveDatagram();
  Result<void> Close();

 private:
  netio::ConnPtr request_body_, response_body_;
  AsyncMutex read_mu_, write_mu_;
};

class StreamIpConn final : public IpConn {
 public:
  explicit StreamIpConn(std::shared_ptr<DatagramStream> str) : str_(std::move(str)) {}
  // After the first Close, reads and writes fail with "use of closed network connection".
  Result<void> Close() override;
  // Skips (and logs) payloads that are not IP packets; a failed receive closes the tunnel.
  netio::Task<Result<std::vector<uint8_t>>> ReadPacket() override;
  // A packet that cannot be forwarded (TTL spent, too short) is dropped with success and no ICMP.
  netio::Task<Result<std::optional<std::vector<uint8_t>>>> WritePacket(std::span<uint8_t> packet) override;
  size_t MaxPacketSize() const override { return kMaxCapsuleLength; }
  bool Closed() const;

 private:
  std::shared_ptr<DatagramStream> str_;
  mutable std::mutex mu_;
  bool closed_ = false;
};

// "use of closed network connection".
Error ErrTunnelClosed();

}  // namespace zelk::masque
