// The packet connection the mKCP listener of a mekya server reads: every session is one
// client address, and its datagrams come in through here, at most 2,000 bytes each.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "kernel/transport/mekya/deadlines.h"
#include "kernel/transport/mekya/server_session.h"

namespace zelk::mekya {

// The longest datagram a session hands to the listener; longer ones are cut.
inline constexpr size_t kMaxServerDatagram = 2000;
inline constexpr size_t kPacketQueue = 16;

struct packet {
  netio::Addr addr;  // the session
  buf::Buffer data;
};

class wrappedPacketConn final : public netio::PacketConn {
 public:
  wrappedPacketConn(const Context& parent, netio::Addr local);
  ~wrappedPacketConn() override;

  // Registers the session and starts moving its datagrams here; "use of closed network
  // connection" once closed.
  Result<void> addSession(std::shared_ptr<serverSession> s, const boost::asio::any_io_executor& ex);

  // The next datagram, cut to p.
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override;
  // To the session the address names; "use of closed network connection" when it names none.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr& to) override;
  // Ends every session registered here.
  Result<void> Close() override;
  netio::Addr LocalAddr() const override { return local_; }
  Result<void> SetReadDeadline(TimePoint t) override { return deadlines_.SetRead(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return deadlines_.SetWrite(t); }

 private:
  static netio::Task<void> readSession(std::shared_ptr<wrappedPacketConn> self, std::shared_ptr<serverSession> s);

  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::optional<std::map<std::string, std::shared_ptr<serverSession>>> sessions_{std::in_place};  // absent once closed
  WaitQueue<packet> read_chan_{kPacketQueue};
  const netio::Addr local_;
  pipeDeadlines deadlines_;
};

}  // namespace zelk::mekya
