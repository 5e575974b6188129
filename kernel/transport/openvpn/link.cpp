#include "kernel/transport/openvpn/link.h"

#include <sys/socket.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>

#include "kernel/common/net/buffered.h"
#include "kernel/common/netio/datagram_batch.h"
#include "kernel/common/pool/alloc.h"

namespace zelk::transport::openvpn {
namespace {

constexpr size_t kDatagramBuffer = 65536;
constexpr size_t kLargestStreamPacket = 65535;

// Writes of several packets go on past a dropped datagram and report the first drop at the end.
class DropTally {
 public:
  // False when w ends the writes.
  bool Add(Result<void>& w) {
    if (w) return true;
    if (!IsPacketDropped(w.error())) return false;
    if (!first_) first_ = std::move(w.error());
    w = Result<void>{};
    return true;
  }
  Result<void> Done() {
    if (first_) return Fail(std::move(*first_));
    return {};
  }

 private:
  std::optional<Error> first_;
};

bool Wraps(const Error& e, const std::function<bool(const Error&)>& match) {
  if (match(e)) return true;
  for (const auto& c : e.Causes())
    if (c && Wraps(*c, match)) return true;
  return false;
}

class DatagramPacketIO final : public PacketIO {
 public:
  DatagramPacketIO(netio::ConnPtr c, bool recoverable, std::function<netio::HandleLease()> socket = {})
      : conn_(std::move(c)), recoverable_udp_(recoverable), socket_(std::move(socket)) {}
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  // One datagram lands in the reader's buffer and leaves in one of its own size: a queued
  // packet holds what it carries, not the largest datagram there could be.
  Task<Result<Bytes>> ReadPacket() override {
    if (scratch_.empty()) scratch_.resize(kDatagramBuffer);
    auto n = co_await conn_->Read(std::as_writable_bytes(std::span(scratch_)));
    if (!n) co_return Fail(std::move(n.error()));
    co_return Bytes(scratch_.begin(), scratch_.begin() + static_cast<std::ptrdiff_t>(*n));
  }

  Task<Result<void>> ReadPackets(std::vector<Bytes>& out, size_t max) override {
    auto first = co_await ReadPacket();
    if (!first) co_return Fail(std::move(first.error()));
    out.push_back(std::move(*first));
    // What a burst left waiting comes in one system call; errors are left to the next read.
    if (socket_ && max > 1)
      if (auto fd = socket_())
        for (const auto& d : waiting_.Take(fd.Get(), max - 1, false)) {
          const auto* at = reinterpret_cast<const uint8_t*>(d.bytes.data());
          out.emplace_back(at, at + d.bytes.size());
        }
    co_return Result<void>{};
  }

  // Runs of packets leave in one system call each; what the socket would not take at once
  // goes through the ordinary write, which waits for room.
  Task<Result<void>> WritePackets(std::span<const Bytes> packets) override {
    DropTally drops;
    for (size_t at = 0; at < packets.size();) {
      if (socket_)
        if (auto fd = socket_()) {
          views_.clear();
          for (size_t i = at; i < packets.size(); ++i) views_.push_back(std::as_bytes(std::span(packets[i])));
          at += netio::SendDatagrams(fd.Get(), views_, nullptr).value_or(0);
          if (at == packets.size()) break;
        }
      auto w = co_await WritePacket(packets[at++]);
      if (!drops.Add(w)) co_return w;
    }
    co_return drops.Done();
  }

  Task<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    auto w = co_await conn_->Write(std::as_bytes(packet));
    if (w) co_return Result<void>{};
    if (recoverable_udp_ && !terminalPacketIOError(w.error())) co_return Fail(PacketDropped(std::move(w.error())));
    co_return Fail(std::move(w.error()));
  }

 private:
  netio::ConnPtr conn_;
  bool recoverable_udp_;
  std::function<netio::HandleLease()> socket_;
  Bytes scratch_;                                     // the one reader's
  netio::WaitingDatagrams waiting_{kDatagramBuffer};  // likewise
  std::vector<std::span<const std::byte>> views_;     // the one writer's (the mux's gate)
};

// The frames of a TCP link are read through a buffer: two reads of the socket for each
// frame (its length, then its bytes) cost more than the rest of its receipt.
class StreamPacketIO final : public PacketIO {
 public:
  static constexpr size_t kReadBuffer = 64 * 1024;
  explicit StreamPacketIO(netio::ConnPtr c) : conn_(net::NewBufferedConn(std::move(c))) { conn_->Grow(kReadBuffer); }
  Result<void> Close() override { return conn_->Close(); }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }

  Task<Result<Bytes>> ReadPacket() override {
    std::array<std::byte, 2> len{};
    if (auto r = co_await netio::ReadFull(*conn_, len); !r) co_return Fail(std::move(r.error()));
    const size_t n = size_t(std::to_integer<uint8_t>(len[0])) << 8 | std::to_integer<uint8_t>(len[1]);
    if (n == 0) co_return Fail(Error("empty openvpn TCP packet"));
    Bytes b(n);
    if (auto r = co_await netio::ReadFull(*conn_, std::as_writable_bytes(std::span(b))); !r)
      co_return Fail(std::move(r.error()));
    co_return b;
  }

  // The frame goes out in one write, from a pooled buffer.
  Task<Result<void>> WritePacket(std::span<const uint8_t> packet) override {
    if (packet.size() > kLargestStreamPacket) co_return Failf("openvpn TCP packet too large: {}", packet.size());
    auto frame = pool::Get(packet.size() + 2);
    frame.data[0] = std::byte(packet.size() >> 8);
    frame.data[1] = std::byte(packet.size() & 0xff);
    if (!packet.empty()) std::memcpy(frame.data + 2, packet.data(), packet.size());
    auto w = co_await conn_->Write(frame.span());
    (void)pool::Put(frame);
    if (!w) co_return Fail(std::move(w.error()));
    co_return Result<void>{};
  }

 private:
  net::BufferedConnPtr conn_;
};

}  // namespace

PacketIOPtr NewDatagramPacketIO(netio::ConnPtr conn, bool recoverableUDP) {
  return std::make_shared<DatagramPacketIO>(std::move(conn), recoverableUDP);
}

PacketIOPtr NewDatagramPacketIO(netio::ConnPtr conn, std::function<netio::HandleLease()> socket) {
  return std::make_shared<DatagramPacketIO>(std::move(conn), true, std::move(socket));
}

PacketIOPtr NewStreamPacketIO(netio::ConnPtr conn) { return std::make_shared<StreamPacketIO>(std::move(conn)); }

Error ErrPacketDropped() { return Error("openvpn packet dropped"); }

Error PacketDropped(Error cause) {
  std::string text = "openvpn packet dropped: " + cause.Message();
  return Error::Wrap(std::move(text), std::vector<Error>{ErrPacketDropped(), std::move(cause)});
}

bool IsPacketDropped(const Error& e) {
  const Error sentinel = ErrPacketDropped();
  return Wraps(e, [&](const Error& x) { return x == sentinel; });
}

bool terminalPacketIOError(const Error& e) {
  const Error closed = ErrNetClosing();
  return e.IsTimeout() || Wraps(e, [&](const Error& x) { return x == closed || x.Message() == "file already closed"; });
}

Task<Result<void>> PacketIO::WritePackets(std::span<const Bytes> packets) {
  DropTally drops;
  for (const auto& p : packets) {
    auto w = co_await WritePacket(p);
    if (!drops.Add(w)) co_return w;
  }
  co_return drops.Done();
}

}  // namespace zelk::transport::openvpn
