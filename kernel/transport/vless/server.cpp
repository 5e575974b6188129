/*
 * Parses a client's request header and builds the connection that carries the data behind it.
 * ReadRequest reads field by field, since each length depends on an earlier field, and returns at
 * the first error. NewServerConn then takes the finished Request and picks the layers by its flow.
 * ServerConn keeps one flag, sent_, which decides whether a write still has to carry the response
 * header.
 */
#include "kernel/transport/vless/server.h"

#include <array>
#include <cstring>

#include "kernel/transport/vless/vision/conn.h"

namespace zelk::vless {

netio::Task<Result<Request>> ReadRequest(netio::ConnPtr conn, UserCheck known_user) {
  Request req;
  // Version, user id and addons length.
  std::array<std::byte, 2 + utils::UUID::kSize> head;
  if (auto r = co_await netio::ReadFull(*conn, head); !r) co_return Fail(r.error());
  if (head[0] != std::byte{Version}) co_return Failf("invalid request version: {}", int(head[0]));
  std::array<uint8_t, utils::UUID::kSize> id;
  // In head the version is byte 0, the id bytes 1 to 16 and the addons length byte 17.
  std::memcpy(id.data(), head.data() + 1, id.size());
  req.User = utils::UUID(id);
  // An empty known_user refuses every user. The check runs before any addons are read or parsed.
  if (!known_user || !known_user(req.User)) co_return Failf("invalid request user: {}", req.User);
  if (size_t n = size_t(head.back()); n > 0) {
    // The length is a single byte, so 255 is its maximum and the array fits any value.
    std::array<std::byte, 255> raw;
    if (auto r = co_await netio::ReadFull(*conn, std::span(raw).first(n)); !r) co_return Fail(r.error());
    auto a = Addons::Unmarshal(std::span(raw).first(n));
    if (!a) co_return Fail(Error::Wrap("invalid request addons: " + a.error().Message(), a.error()));
    req.RequestAddons = std::move(*a);
  }
  std::array<std::byte, 4> cmd;  // command, then port and address type unless multiplexed
  // The command is read alone because a multiplexed request ends here; asking for more would take
  // bytes of the data that follows.
  if (auto r = co_await netio::ReadFull(*conn, std::span(cmd).first(1)); !r) co_return Fail(r.error());
  req.Command = uint8_t(cmd[0]);
  if (req.Command < CommandTCP || req.Command > CommandMux) co_return Failf("invalid request command: {}", req.Command);
  req.Dst.UDP = req.Command == CommandUDP;
  req.Dst.Mux = req.Command == CommandMux;
  if (req.Dst.Mux) co_return req;
  if (auto r = co_await netio::ReadFull(*conn, std::span(cmd).subspan(1, 3)); !r) co_return Fail(r.error());
  // The port has its high byte first: 0x01 0xBB gives 443.
  req.Dst.Port = uint16_t(uint16_t(cmd[1]) << 8 | uint16_t(cmd[2]));
  req.Dst.AddrType = uint8_t(cmd[3]);
  // Room for the longest domain: one length byte and 255 characters.
  std::array<std::byte, 256> addr;
  size_t len = 0;
  switch (req.Dst.AddrType) {
    case AtypIPv4:
      len = 4;
      break;
    case AtypIPv6:
      len = 16;
      break;
    case AtypDomainName:
      if (auto r = co_await netio::ReadFull(*conn, std::span(addr).first(1)); !r) co_return Fail(r.error());
      // The length byte stays part of the address. For "example.com" len is 12 and one byte is
      // already here, so 11 more are read. An empty name gives len 1 and skips the second read.
      len = 1 + size_t(addr[0]);
      break;
    default:
      co_return Failf("invalid request address type: {}", req.Dst.AddrType);
  }
  size_t have = req.Dst.AddrType == AtypDomainName ? 1 : 0;
  if (len > have) {
    if (auto r = co_await netio::ReadFull(*conn, std::span(addr).subspan(have, len - have)); !r)
      co_return Fail(r.error());
  }
  req.Dst.Addr.assign(addr.begin(), addr.begin() + len);
  co_return req;
}

namespace {
constexpr std::array<std::byte, 2> kResponse{std::byte{Version}, std::byte{0}};
}  // namespace

netio::Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> p) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->Write(p);
  auto b = buf::Buffer::New(kResponse.size() + p.size());
  b.Write(kResponse);
  b.Write(p);
  if (auto w = co_await conn_->Write(b.Bytes()); !w) co_return Fail(w.error());
  sent_.store(true, std::memory_order_release);
  // The count covers the caller's bytes only, without the two header bytes.
  co_return p.size();
}

netio::Task<Result<void>> ServerConn::WriteBuffer(buf::Buffer b) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await conn_->WriteBuffer(std::move(b));
  // Going through Write copies the payload behind the header, so the buffer needs no free room in
  // front.
  auto w = co_await Write(b.Bytes());
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Result<netio::ConnPtr> NewServerConn(netio::ConnPtr conn, const Request& request) {
  auto flow = GetFlow(request.RequestAddons ? &*request.RequestAddons : nullptr);
  // conn is copied here, not moved, because the Vision layer below also needs it as the connection
  // beneath VLESS.
  auto c = std::make_shared<ServerConn>(conn);
  if (flow.empty()) return netio::ConnPtr(std::move(c));
  if (flow != XRV) return Failf("unsupported flow: {}", flow);
  auto v = vision::NewConn(c, std::move(conn), request.User);
  if (!v) return Fail(v.error());
  return netio::ConnPtr(std::move(*v));
}

}  // namespace zelk::vless
