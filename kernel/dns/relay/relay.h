// The kernel's DNS service as the outbounds reach it: one process-wide slot for the service
// (the resolver's handler chain, installed by the DNS apply step), and the two relays that
// answer raw DNS traffic through it, one query at a time (packets) or a stream of TCP-framed
// queries (RFC 1035 4.2.2).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/errors/error.h"
#include "kernel/common/netio/conn.h"
#include "kernel/dns/message/message.h"

namespace zelk::dns::relay {

class Service {
 public:
  virtual ~Service() = default;
  // The answer to one query; the message is the caller's copy.
  virtual netio::Task<Result<message::Msg>> ServeMsg(Context ctx, message::Msg msg) = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Installs the service (nullptr while the kernel's DNS is off); safe from any thread.
void SetService(ServicePtr service);
ServicePtr CurrentService();

// The installed service's answer; with none installed, the resolver's "couldn't find ip".
netio::Task<Result<message::Msg>> ServeMsg(Context ctx, message::Msg msg);

// An answer in wire form: in the caller's answer buffer when it fitted, else in `spill`.
// Moving it keeps `bytes` valid.
struct Answer {
  std::span<const std::byte> bytes;
  std::vector<std::byte> spill;
};

// Answers one query. A query that is not a DNS message fails; a failing service gives an
// empty SERVFAIL reply. The reply carries the query's id, opcode, (for a standard query) RD
// and CD flags and first question, and the service's rcode. With a size limit above 0 it is
// truncated to the smaller of the query's EDNS0 payload size (512 without EDNS0, and never
// below 512) and the limit.
netio::Task<Result<Answer>> relayDnsPacket(Context ctx, std::span<const std::byte> query, std::span<std::byte> answer,
                                           size_t limit);

// Replies to the packets of a packet inbound are limited to this many bytes.
inline constexpr size_t kMaxPacketReply = 2048;

// The UDP payload size a query announces: its EDNS0 size, else 512.
inline uint16_t RequestUDPSize(const message::Msg& query) {
  if (query.edns) return query.edns->udp_size;
  return static_cast<uint16_t>(message::kMinMsgSize);
}

// The largest TCP-framed query RelayDnsConn accepts, and its buffer.
inline constexpr size_t kMaxStreamQuery = 16384;

// Answers TCP-framed queries on conn, in order, until the stream ends, a frame is longer
// than 16,384 bytes, or a read fails (all end it without error); a query that is not DNS or
// a failed write ends it with that error. Each query is answered within 5 seconds; with an
// idle timeout above 0 every read of a frame's length must start within it. conn is closed
// at the end.
netio::Task<Result<void>> RelayDnsConn(Context ctx, netio::ConnPtr conn, Duration idle_timeout);

}  // namespace zelk::dns::relay
