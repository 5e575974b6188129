#include "kernel/transport/uot/conn.h"

#include <cstring>

namespace zelk::uot {

Conn::Conn(netio::ConnPtr stream, bool isConnect, netio::Addr destination,
           std::optional<std::vector<std::byte>> request)
    : stream_(stream),
      is_connect_(isConnect),
      destination_(std::move(destination)),
      request_(std::move(request)),
      reader_(std::move(stream)) {}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> Conn::WaitReadFrom() {
  netio::Addr from = destination_;
  if (!is_connect_) {
    auto a = co_await reader_.ReadAddr();
    if (!a) co_return Fail(std::move(a.error()));
    from = std::move(*a);
  }
  auto payload = co_await reader_.ReadPayload();
  if (!payload) co_return Fail(std::move(payload.error()));
  co_return Datagram{std::move(*payload), std::move(from)};
}

netio::Task<Result<netio::PacketConn::ReadResult>> Conn::ReadFrom(std::span<std::byte> p) {
  auto d = co_await WaitReadFrom();
  if (!d) co_return Fail(std::move(d.error()));
  size_t n = d->data.IsNull() ? 0 : std::min(p.size(), d->data.Len());
  if (n) std::memcpy(p.data(), d->data.Bytes().data(), n);
  co_return ReadResult{n, std::move(d->from)};
}

netio::Task<Result<size_t>> Conn::WriteTo(std::span<const std::byte> p, const netio::Addr& to) {
  if (p.size() > 0xFFFF) co_return Fail(Error("uot: datagram too large"));
  frame_.clear();
  if (request_) frame_ = *request_;
  if (!is_connect_) {
    if (auto r = AppendAddr(frame_, to); !r) co_return Fail(std::move(r.error()));
  }
  frame_.push_back(std::byte(p.size() >> 8));
  frame_.push_back(std::byte(p.size() & 0xFF));
  frame_.insert(frame_.end(), p.begin(), p.end());
  auto w = co_await stream_->Write(frame_);
  if (!w) co_return Fail(std::move(w.error()));
  request_.reset();
  co_return p.size();
}

netio::Task<Result<std::shared_ptr<Conn>>> Conn::Accept(netio::ConnPtr stream, int version) {
  auto conn = std::make_shared<Conn>(stream, false, *netio::ParseAddrPort("udp", "0.0.0.0:0"), std::nullopt);
  if (version != kVersion2) co_return conn;
  // The request is read through the connection's own reader, so no frame bytes behind it are lost.
  auto request = co_await conn->reader_.ReadRequest();
  if (!request)
    co_return Fail(Error::Wrap("read UoT request: " + request.error().Message(), std::move(request.error())));
  conn->is_connect_ = request->IsConnect;
  conn->destination_ = std::move(request->Destination);
  co_return conn;
}

std::shared_ptr<Conn> NewConn(netio::ConnPtr stream, Request request) {
  // Version 1 has no connect form: the server learns nothing but the frames.
  return std::make_shared<Conn>(std::move(stream), false, std::move(request.Destination), std::nullopt);
}

Result<std::shared_ptr<Conn>> NewLazyConn(netio::ConnPtr stream, Request request) {
  auto head = EncodeRequest(request);
  if (!head) return Fail(std::move(head.error()));
  return std::make_shared<Conn>(std::move(stream), request.IsConnect, std::move(request.Destination), std::move(*head));
}

Result<std::shared_ptr<Conn>> NewClientConn(netio::ConnPtr stream, int version, netio::Addr destination) {
  Request request{.IsConnect = false, .Destination = std::move(destination)};
  if (version == kVersion1) return NewConn(std::move(stream), std::move(request));
  auto lazy = NewLazyConn(stream, std::move(request));
  if (!lazy) (void)stream->Close();
  return lazy;
}

}  // namespace zelk::uot
