/*
 * Answers dials with connection objects that have no peer behind them. The factories differ in
 * name, type and the drop flag; DialContext turns that flag into a quiet or an already ended
 * stream, while ListenPacketContext ignores it and first gives the metadata an address. A new
 * object is made per dial, so flows share no connection state.
 */
#include "kernel/adapter/outbound/reject.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kernel/adapter/outbound/conn.h"

namespace zelk::outbound {
namespace {

// A stream that has ended: reads and writes report end of stream; deadlines and Close are
// accepted and change nothing.
class nopConn : public netio::Conn {
 public:
  netio::Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<void>> ReadBuffer(buf::Buffer&) override { co_return Fail(ErrEOF()); }
  netio::Task<Result<void>> WriteBuffer(buf::Buffer) override { co_return Fail(ErrEOF()); }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return {}; }
  netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

// Silent for the relay: its pooled-buffer read waits the drop time before the end of stream,
// so the client sees an open, quiet connection. A plain Read ends at once.
class dropConn final : public nopConn {
 public:
  explicit dropConn(Duration wait) : wait_(wait) {}
  netio::Task<Result<void>> ReadBuffer(buf::Buffer&) override {
    // The timer belongs to this call and runs on the reading coroutine's executor, so the wait
    // blocks no thread and a second read waits the full time again.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, wait_);
    co_await t.async_wait(boost::asio::use_awaitable);
    co_return Fail(ErrEOF());
  }

 private:
  Duration wait_;
};

// Reads end at once, so a receive loop that stops on an error does not hang, while writes succeed.
class nopPacketConn final : public packet::EnhancePacketConn {
 public:
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte>) override { co_return Fail(ErrEOF()); }
  // Reporting the full length makes a discarded datagram look sent: 100 bytes in gives 100 back.
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override { co_return p.size(); }
  netio::Task<Result<Datagram>> WaitReadFrom() override { co_return Fail(ErrEOF()); }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override {
    return netio::Addr::FromIP("udp", netio::IPAddr(boost::asio::ip::address_v4::any()), 0);
  }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

std::shared_ptr<Reject> MakeReject(std::string name, api::AdapterType tp, bool drop = false) {
  BaseOption opt;
  opt.Name = std::move(name);
  opt.Type = tp;
  // The adapter declares UDP support so that datagram flows can be sent to it and swallowed.
  opt.UDP = true;
  return std::make_shared<Reject>(std::move(opt), drop);
}

}  // namespace

netio::ConnPtr NewNopConn() { return std::make_shared<nopConn>(); }
netio::ConnPtr NewDropConn(Duration wait) { return std::make_shared<dropConn>(wait); }
packet::EnhancePacketConnPtr NewNopPacketConn() { return std::make_shared<nopPacketConn>(); }

netio::Task<Result<api::ConnPtr>> Reject::DialContext(Context, api::MetadataPtr) {
  // Both kinds end writes at once; the flag changes only how a pooled-buffer read behaves.
  co_return NewConn(drop_ ? NewDropConn() : NewNopConn(), *this);
}

// ResolveUDP has no failing path, so its result is discarded; what matters is the address it
// leaves in the shared metadata.
netio::Task<Result<api::PacketConnPtr>> Reject::ListenPacketContext(Context ctx, api::MetadataPtr metadata) {
  (void)co_await ResolveUDP(std::move(ctx), metadata);
  co_return NewPacketConn(NewNopPacketConn(), *this);
}

netio::Task<Result<void>> Reject::ResolveUDP(Context, api::MetadataPtr metadata) {
  if (!metadata->DstIP) metadata->DstIP = netio::IPAddr(boost::asio::ip::address_v4::any());
  co_return Result<void>{};
}

std::shared_ptr<Reject> NewReject() { return MakeReject("REJECT", api::AdapterType::Reject); }
std::shared_ptr<Reject> NewRejectDrop() { return MakeReject("REJECT-DROP", api::AdapterType::RejectDrop, true); }
std::shared_ptr<Reject> NewPass() { return MakeReject("PASS", api::AdapterType::Pass); }
std::shared_ptr<Reject> NewPassRule() { return MakeReject("PASS-RULE", api::AdapterType::PassRule); }
// Moving out only the name leaves the interface, mark and dialer keys without effect, as this
// adapter opens no socket.
std::shared_ptr<Reject> NewRejectWithOption(RejectOption option) {
  return MakeReject(std::move(option.Name), api::AdapterType::Reject);
}

}  // namespace zelk::outbound
