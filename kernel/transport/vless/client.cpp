/*
 * Carries the client's side of a VLESS stream. The first write sends the request header with its
 * payload, and the first read takes off the response header. Two flags, one per direction, then
 * let later calls go straight to the transport. For the Vision flow the stream and the connection
 * beneath it are both handed to the Vision layer.
 */
#include "kernel/transport/vless/client.h"

#include <array>
#include <cstring>

#include "kernel/transport/vless/vision/conn.h"

namespace zelk::vless {

netio::Task<Result<void>> Conn::SendRequest(std::span<const std::byte> payload) {
  std::vector<std::byte> addons;
  if (addons_) addons = addons_->Marshal();
  // The header gives the length of the addons in one byte.
  if (addons.size() > 255) co_return Fail(Error("addons too long"));
  size_t head = RequestHeaderLen(dst_, addons.size());
  auto b = buf::Buffer::New(head + payload.size());
  PutRequestHeader(b.FreeBytes().first(head), id_, addons, dst_);
  // The header was written into the buffer's free space; this makes it content, so that the
  // payload is appended behind it.
  if (auto e = b.Extend(head); !e) co_return Fail(e.error());
  b.Write(payload);
  if (auto w = co_await conn_->Write(b.Bytes()); !w) co_return Fail(w.error());
  sent_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

netio::Task<Result<void>> Conn::RecvResponse() {
  std::array<std::byte, 2> head;
  if (auto r = co_await netio::ReadFull(*conn_, head); !r) co_return Fail(r.error());
  if (head[0] != std::byte{Version}) co_return Fail(Error("unexpected response version"));
  // The length is a single byte, so 255 bytes of scratch space hold the longest addons.
  if (size_t m = size_t(head[1]); m > 0) {
    std::array<std::byte, 255> skip;
    (void)co_await netio::ReadFull(*conn_, std::span(skip).first(m));
  }
  received_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (!received_.load(std::memory_order_acquire)) {
    if (auto r = co_await RecvResponse(); !r) co_return Fail(r.error());
  }
  co_return co_await conn_->Read(p);
}

netio::Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!received_.load(std::memory_order_acquire)) {
    if (auto r = co_await RecvResponse(); !r) co_return Fail(r.error());
  }
  co_return co_await conn_->ReadBuffer(b);
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
  if (auto r = co_await SendRequest(p); !r) co_return Fail(r.error());
  // Counts the caller's bytes and leaves out the header sent with them.
  co_return p.size();
}

netio::Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
  co_return co_await SendRequest(b.Bytes());
}

Result<netio::ConnPtr> Client::StreamConn(netio::ConnPtr conn, DstAddr dst) const {
  // conn is copied here, not moved, because the Vision layer below still needs it.
  auto c = std::make_shared<Conn>(conn, id_, addons_, std::move(dst));
  if (addons_ && addons_->Flow == XRV) {
    auto v = vision::NewConn(c, std::move(conn), id_);
    if (!v) return Fail(v.error());
    return netio::ConnPtr(std::move(*v));
  }
  return netio::ConnPtr(std::move(c));
}

packet::EnhancePacketConnPtr Client::PacketConn(netio::ConnPtr conn, netio::Addr addr) const {
  return std::make_shared<vless::PacketConn>(std::move(conn), std::move(addr));
}

}  // namespace zelk::vless
