#include "kernel/transport/v2rayplugin/mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/common/runtime/timer.h"

namespace zelk::v2rayplugin {
namespace {

// Room the WebSocket layer beneath frames in place.
constexpr size_t kInnerHeadroom = 14;
constexpr auto kEndFrameTimeout = std::chrono::seconds(1);

void PutU16(std::byte* at, uint16_t v) {
  at[0] = std::byte(uint8_t(v >> 8));
  at[1] = std::byte(uint8_t(v));
}
uint16_t GetU16(const std::byte* at) {
  return uint16_t(std::to_integer<uint8_t>(at[0]) << 8 | std::to_integer<uint8_t>(at[1]));
}

}  // namespace

Mux::Mux(netio::ConnPtr conn, uint16_t id, std::vector<std::byte> frame, boost::asio::any_io_executor executor)
    : WrappedConn(std::move(conn)), executor_(std::move(executor)), id_(id), pending_(std::move(frame)) {}

netio::Task<Result<size_t>> Mux::Write(std::span<const std::byte> p) {
  size_t frames = std::max<size_t>(1, (p.size() + kMaxFramePayload - 1) / kMaxFramePayload);
  auto b = buf::Buffer::New(kInnerHeadroom + pending_.size() + frames * 8 + p.size());
  if (auto r = b.Reserve(kInnerHeadroom); !r) co_return Fail(std::move(r.error()));
  b.Write(pending_);
  pending_.clear();
  opened_ = true;
  uint16_t id = id_.load();
  size_t done = 0;
  do {
    size_t n = std::min(p.size() - done, kMaxFramePayload);
    std::array<std::byte, 8> head;
    PutU16(&head[0], 4);
    PutU16(&head[2], id);
    head[4] = std::byte{kStatusKeep};
    head[5] = std::byte{kOptionData};
    PutU16(&head[6], uint16_t(n));
    b.Write(head);
    b.Write(p.subspan(done, n));
    done += n;
  } while (done < p.size());
  if (auto r = co_await conn_->WriteBuffer(std::move(b)); !r) co_return Fail(std::move(r.error()));
  co_return p.size();
}

netio::Task<Result<void>> Mux::Skip(size_t n) {
  std::array<std::byte, 512> scratch;
  while (n > 0) {
    size_t k = std::min(n, scratch.size());
    if (auto r = co_await netio::ReadFull(*conn_, std::span(scratch).first(k)); !r) co_return r;
    n -= k;
  }
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Mux::Read(std::span<std::byte> p) {
  while (remain_ == 0) {
    std::array<std::byte, 6> head;
    if (auto r = co_await netio::ReadFull(*conn_, std::span(head).first(2)); !r) co_return Fail(std::move(r.error()));
    size_t metalen = GetU16(&head[0]);
    if (metalen > kMaxMetadata) co_return Fail(Error("invalid metalen"));
    if (metalen < 4) co_return Fail(Error("invalid metalen"));
    if (auto r = co_await netio::ReadFull(*conn_, std::span(head).subspan(2, 4)); !r)
      co_return Fail(std::move(r.error()));
    id_.store(GetU16(&head[2]));
    auto status = std::to_integer<uint8_t>(head[4]);
    auto option = std::to_integer<uint8_t>(head[5]);
    // Metadata beyond id, status and option (a new-stream frame's target) is not ours.
    if (auto r = co_await Skip(metalen - 4); !r) co_return Fail(std::move(r.error()));
    bool hasData = (option & kOptionData) != 0;
    size_t length = 0;
    if (hasData) {
      std::array<std::byte, 2> len;
      if (auto r = co_await netio::ReadFull(*conn_, len); !r) co_return Fail(std::move(r.error()));
      length = GetU16(len.data());
    }
    if (status == kStatusKeepAlive || option != kOptionData) {
      if (auto r = co_await Skip(length); !r) co_return Fail(std::move(r.error()));
      continue;
    }
    remain_ = length;
  }
  auto n = co_await conn_->Read(p.first(std::min(p.size(), remain_)));
  if (!n) co_return Fail(std::move(n.error()));
  remain_ -= *n;
  co_return *n;
}

netio::Task<void> Mux::SendEnd(std::shared_ptr<Mux> self) {
  auto conn = self->conn_;
  // The timer thread only closes: it holds no reference, so the connection never ends there
  // (a stopped action is dropped on that thread only when it falls due).
  auto timer = AfterFunc(kEndFrameTimeout, [weak = std::weak_ptr<netio::Conn>(conn)] {
    if (auto c = weak.lock()) (void)c->Close();
  });
  std::array<std::byte, 6> end;
  PutU16(&end[0], 4);
  PutU16(&end[2], self->id_.load());
  end[4] = std::byte{kStatusEnd};
  end[5] = std::byte{0};
  (void)co_await conn->Write(end);
  if (timer.Stop()) (void)conn->Close();
}

Result<void> Mux::Close() {
  if (closed_.exchange(true)) return {};
  if (auto self = std::static_pointer_cast<Mux>(weak_from_this().lock())) {
    boost::asio::co_spawn(executor_, SendEnd(std::move(self)), boost::asio::detached);
    return {};
  }
  return conn_->Close();
}

Result<std::shared_ptr<Mux>> NewMux(netio::ConnPtr conn, uint16_t id, uint16_t port, std::string_view host,
                                    std::string_view network, boost::asio::any_io_executor executor) {
  auto ip = netio::ParseIP(host);
  if (!ip) return Failf("mux: target {} is not an IP address", host);
  std::vector<std::byte> f(2);
  auto put = [&f](uint8_t v) { f.push_back(std::byte{v}); };
  put(uint8_t(id >> 8));
  put(uint8_t(id));
  put(kStatusNew);
  put(0x00);
  put(network == "udp" ? 0x02 : 0x01);
  put(uint8_t(port >> 8));
  put(uint8_t(port));
  bool mapped = ip->is_v6() && ip->to_v6().is_v4_mapped();
  if (ip->is_v4() || mapped) {
    put(0x01);
    auto v4 = ip->is_v4() ? ip->to_v4() : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip->to_v6());
    for (auto b : v4.to_bytes()) put(b);
  } else {
    put(0x03);
    for (auto b : ip->to_v6().to_bytes()) put(b);
  }
  PutU16(f.data(), uint16_t(f.size() - 2));
  return std::make_shared<Mux>(std::move(conn), id, std::move(f), std::move(executor));
}

}  // namespace zelk::v2rayplugin
