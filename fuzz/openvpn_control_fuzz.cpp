// The reliable control channel fed a server's packets: the input is a sequence of packets,
// each a 2-byte length and its bytes. The channel binds, orders, acknowledges and drops them
// without crashing; every message it delivers comes from the bound session with an id above the
// last one (a wait for a soft reset may take some in between), never twice; acknowledgements
// never exceed the packet's room.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

#include "fuzz/check.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/openvpn/control.h"

namespace ovpn = zelk::transport::openvpn;

namespace {

class FuzzIO final : public ovpn::ControlIO {
 public:
  std::deque<ovpn::Bytes> in;
  size_t written = 0;
  zelk::Result<void> Close() override { return {}; }
  zelk::netio::Addr LocalAddr() const override { return {}; }
  zelk::netio::Addr RemoteAddr() const override { return {}; }
  ovpn::Task<zelk::Result<ovpn::Bytes>> ReadPacket(zelk::Context) override {
    if (in.empty()) co_return zelk::Fail(zelk::Error("input ended"));
    auto b = std::move(in.front());
    in.pop_front();
    co_return b;
  }
  ovpn::Task<zelk::Result<void>> WritePacket(zelk::Context, ovpn::Bytes p) override {
    auto d = ovpn::DecodeControlPacket(nullptr, p);
    ZELK_FUZZ_CHECK(d.has_value(), "what the channel writes decodes");
    ZELK_FUZZ_CHECK(d->packet.ackIDs.size() <= 4, "at most 4 acknowledgements without a cryptor");
    ++written;
    co_return zelk::Result<void>{};
  }
  ovpn::Task<zelk::Result<void>> WritePacketAllowActiveStop(zelk::Context c, ovpn::Bytes p) override {
    return WritePacket(c, std::move(p));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto io = std::make_shared<FuzzIO>();
  for (size_t at = 0; at + 2 <= size;) {
    const size_t n = std::min<size_t>(size_t{data[at]} << 8 | data[at + 1], size - at - 2);
    io->in.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  ovpn::ControlChannel ch(io, nullptr, ovpn::SessionID{1, 1, 1, 1, 1, 1, 1, 1});
  zelk::testing::RunTask([&]() -> ovpn::Task<void> {
    (void)co_await ch.SendReset(zelk::Context());
    std::set<uint32_t> seen;
    uint32_t next = 0;
    ovpn::SessionID remote{};
    for (int i = 0; i < 64; ++i) {
      auto r = co_await ch.Read(zelk::Context());
      if (!r) break;
      if (remote == ovpn::SessionID{}) remote = ch.RemoteSessionID();
      ZELK_FUZZ_CHECK(r->packet.localSession == remote, "delivered from the bound session");
      ZELK_FUZZ_CHECK(r->packet.messageID >= next, "delivered in order");
      ZELK_FUZZ_CHECK(seen.insert(r->packet.messageID).second, "never twice");
      next = r->packet.messageID + 1;
      (void)co_await ch.SendAck(zelk::Context());
      if (i % 7 == 3) (void)co_await ch.RetransmitPending(zelk::Context());
      if (i % 11 == 5) (void)co_await ch.waitForSoftReset(zelk::Context());
    }
    (void)ch.ReadAll();
  });
  return 0;
}
