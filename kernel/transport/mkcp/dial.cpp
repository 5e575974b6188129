#include "kernel/transport/mkcp/dial.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kernel/common/utils/random.h"

namespace zelk::mkcp {
namespace {

std::atomic<uint32_t>& ConversationCounter() {
  static std::atomic<uint32_t> counter{uint32_t((utils::FastRandom() >> 1) >> 47)};
  return counter;
}

// The dialled connection as the transport of its conversation.
class ConnTransport final : public Transport {
 public:
  explicit ConnTransport(netio::ConnPtr conn) : conn_(std::move(conn)) {}
  netio::Task<Result<void>> WriteDatagram(std::span<const std::byte> datagram) override {
    auto w = co_await conn_->Write(datagram);
    if (!w) co_return Fail(std::move(w.error()));
    co_return Result<void>{};
  }
  void Close() override { (void)conn_->Close(); }

 private:
  netio::ConnPtr conn_;
};

// Hands every datagram read from conn to c; ends at the first failed read. Datagrams are
// parsed where they were read: Input never waits, so no queue is needed between the two.
netio::Task<void> ReceiveLoop(std::shared_ptr<Conn> c, netio::ConnPtr conn, PacketReader reader) {
  auto b = buf::Buffer::New(65536);
  for (;;) {
    b.Reset();
    auto n = co_await conn->Read(b.FreeBytes());
    if (!n) break;
    auto segments = reader.Read(b.FreeBytes().first(*n));
    if (!segments.empty()) c->Input(std::move(segments));
  }
}

}  // namespace

uint16_t NextConversation() { return uint16_t(ConversationCounter().fetch_add(1) + 1); }

netio::Task<Result<std::shared_ptr<Conn>>> Dial(Context, netio::ConnPtr conn, Config cfg) {
  auto security = NewSecurity(cfg);
  if (!security) co_return Fail(std::move(security.error()));
  const uint16_t conv = NextConversation();
  auto writer =
      std::make_unique<PacketWriter>(*security, NewPacketHeader(cfg.Header), std::make_shared<ConnTransport>(conn));
  PacketReader reader(*security, NewPacketHeader(cfg.Header)->Size());
  auto ex = co_await boost::asio::this_coro::executor;
  auto c = Conn::New(ex, conn->LocalAddr(), conn->RemoteAddr(), conv, std::move(writer), std::move(cfg));
  boost::asio::co_spawn(ex, ReceiveLoop(c, std::move(conn), std::move(reader)), boost::asio::detached);
  co_return c;
}

}  // namespace zelk::mkcp
