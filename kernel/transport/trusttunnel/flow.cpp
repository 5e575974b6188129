/*
 * Puts stream, datagram and ping interfaces on top of a tunnel request's byte stream. Client
 * stream and UDP reads first wait for the CONNECT's answer, which is fetched once and remembered,
 * while writes go out without waiting. Datagrams and pings are written as one record each.
 */
#include "kernel/transport/trusttunnel/flow.h"

#include <algorithm>

namespace zelk::trusttunnel {

ClientFlow::ClientFlow(netio::ConnPtr stream, StatusFn status, std::function<void()> on_close)
    : WrappedConn(std::move(stream)), status_(std::move(status)), on_close_(std::move(on_close)) {}

ClientFlow::~ClientFlow() { (void)Close(); }

// The lock lets simultaneous first reads share one status request: the first stores the outcome,
// the others find it. A refusal is stored as well, so later reads fail alike.
netio::Task<Result<void>> ClientFlow::Accepted() {
  co_await checking_.Lock();
  AsyncLockGuard guard(&checking_);
  if (!accepted_) {
    auto status = co_await status_();
    if (!status) {
      accepted_ = Fail(status.error());
    } else if (*status != 200) {
      accepted_ = Fail(UnexpectedStatus(*status));
    } else {
      accepted_ = Result<void>{};
    }
  }
  co_return *accepted_;
}

netio::Task<Result<size_t>> ClientFlow::Read(std::span<std::byte> p) {
  if (auto ok = co_await Accepted(); !ok) co_return Fail(ok.error());
  co_return co_await conn_->Read(p);
}

Result<void> ClientFlow::Close() {
  auto r = conn_->Close();
  // The stream is closed on every call, the callback runs once; the destructor closes too, so a
  // dropped flow still reports its end.
  std::call_once(closed_, [this] {
    if (on_close_) std::exchange(on_close_, nullptr)();
  });
  return r;
}

namespace {

// Returns the payload's size, not the longer record's, as callers compare it with what they
// passed.
netio::Task<Result<size_t>> WriteRecord(netio::Conn& c, Result<Bytes> record, size_t payload) {
  if (!record) co_return Fail(record.error());
  if (auto w = co_await c.Write(*record); !w) co_return Fail(w.error());
  co_return payload;
}

// A datagram larger than `p` is cut: 1500 bytes into a 1000-byte buffer give n = 1000, and the
// rest is lost.
netio::PacketConn::ReadResult CopyOut(Datagram d, std::span<std::byte> p) {
  const size_t n = std::min(p.size(), d.payload.size());
  std::copy_n(d.payload.begin(), n, p.begin());
  return {n, std::move(d.addr)};
}

}  // namespace

netio::Task<Result<netio::PacketConn::ReadResult>> ClientPacketConn::ReadFrom(std::span<std::byte> p) {
  if (auto ok = co_await flow_->Accepted(); !ok) co_return Fail(ok.error());
  auto d = co_await ReadServerRecord(*flow_->Upstream(), std::max(p.size(), kReadBuffer));
  if (!d) co_return Fail(d.error());
  co_return CopyOut(std::move(*d), p);
}

netio::Task<Result<size_t>> ClientPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  co_return co_await WriteRecord(*flow_, EncodeClientRecord(p, to), p.size());
}

netio::Task<Result<netio::PacketConn::ReadResult>> ServerPacketConn::ReadFrom(std::span<std::byte> p) {
  if (first_) {
    Datagram d = std::move(*first_);
    // Cleared so that the datagram is delivered once.
    first_.reset();
    co_return CopyOut(std::move(d), p);
  }
  auto d = co_await ReadClientRecord(*stream_, std::max(p.size(), kReadBuffer));
  if (!d) co_return Fail(d.error());
  co_return CopyOut(std::move(*d), p);
}

netio::Task<Result<size_t>> ServerPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  co_return co_await WriteRecord(*stream_, EncodeServerRecord(p, to), p.size());
}

netio::Task<Result<void>> ICMPConn::WriteRecord(Bytes record) {
  if (auto w = co_await flow_->Write(record); !w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace zelk::trusttunnel
