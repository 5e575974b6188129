// UDP through the VMess and VLESS outbounds to v2ray's inbounds and freedom outbound, as plain
// VMess UDP and as XUDP: datagrams from DNS-sized to past QUIC's sizes come back from a UDP
// echo whole. v2ray 4.34 holds a datagram in one 2 KiB buffer (a reply chunk with its size
// field, tag and padding included), so the sizes stop below that.
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vless/test_support.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/vmess/codec/test_support.h"

namespace zelk::outbound {
namespace {

using trojantest::MetadataTo;

Result<std::shared_ptr<Base>> VmessAt(int port, const std::string& extra) {
  auto v = structure::ParseYaml("{name: v, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                ", uuid: " + vmess::codec::testing::kUserID + ", alterId: 0, udp: true" + extra + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  VmessOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  auto adapter = NewVmess(std::move(option));
  if (!adapter) return Fail(std::move(adapter.error()));
  return std::shared_ptr<Base>(*adapter);
}

Result<std::shared_ptr<Base>> VlessAt(int port, const std::string& extra) {
  auto adapter = vless::testsupport::BuildVlessEntry("port: " + std::to_string(port) + ", udp: true" + extra);
  if (!adapter) return Fail(std::move(adapter.error()));
  return std::shared_ptr<Base>(*adapter);
}

// Sends a datagram of `size` bytes on a packet connection of its own and waits a few seconds
// for its echo. UDP may drop one on a starved machine, so it is sent up to three times: a size
// that never comes back whole still fails.
netio::Task<Result<void>> EchoOnce(std::shared_ptr<Base> adapter, netio::Addr target, size_t size) {
  auto pc = co_await adapter->ListenPacketContext(Context::Background(), MetadataTo(target, api::NetWork::UDP));
  if (!pc) co_return Fail(pc.error());
  std::vector<std::byte> dgram(size);
  for (size_t i = 0; i < size; ++i) dgram[i] = std::byte(i * 7 + size);
  std::vector<std::byte> buf(65536);
  Result<netio::PacketConn::ReadResult> in = Fail(Error("not sent"));
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto w = co_await (*pc)->WriteTo(dgram, target); !w) {
      in = Fail(w.error());
      break;
    }
    (void)(*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(4));
    in = co_await (*pc)->ReadFrom(buf);
    if (in || !in.error().IsTimeout()) break;
  }
  (void)(*pc)->Close();
  if (!in) co_return Fail(in.error());
  if (in->from.String() != target.String()) co_return Fail(Error("echo from " + in->from.String()));
  if (!std::equal(dgram.begin(), dgram.end(), buf.begin(), buf.begin() + in->n))
    co_return Fail(Error("echo of " + std::to_string(in->n) + " bytes differs"));
  co_return Result<void>{};
}

TEST(VmessOutboundPeer, DatagramsUpToV2raysBufferComeBackWhole) {
  if (!zelk::testing::HaveProgram(vmess::codec::testing::kV2ray)) GTEST_SKIP() << "v2ray is not installed";
  int vmess_port = zelk::testing::FreeLoopbackPort();
  int vless_port = zelk::testing::FreeLoopbackPort();
  vmess::codec::testing::V2rayPeer server(
      R"({"log":{"loglevel":"none"},"inbounds":[)" + vmess::codec::testing::V2rayVmessInbound(vmess_port, 0) + "," +
          vless::testsupport::V2rayVlessInbound(vless_port, R"({"network":"tcp"})") +
          R"(],"outbounds":[{"protocol":"freedom"}]})",
      {vmess_port, vless_port});
  ASSERT_TRUE(server.Ready());
  struct Case {
    const char* name;
    Result<std::shared_ptr<Base>> adapter;
  } cases[] = {
      {"vmess udp aes-128-gcm", VmessAt(vmess_port, ", cipher: aes-128-gcm")},
      {"vmess udp none", VmessAt(vmess_port, ", cipher: none")},
      {"vmess udp chacha20 padding", VmessAt(vmess_port, ", cipher: chacha20-poly1305, global-padding: true")},
      {"vmess xudp", VmessAt(vmess_port, ", cipher: aes-128-gcm, packet-encoding: xudp")},
      {"vless xudp", VlessAt(vless_port, "")},
  };
  // 1,900 bytes is past every QUIC datagram and still leaves v2ray room for a padded chunk.
  const size_t sizes[] = {100, 1300, 1400, 1450, 1500, 1900};
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto target = co_await trojantest::StartUdpEchoTarget();
    for (const auto& c : cases) {
      if (!c.adapter) {
        ADD_FAILURE() << c.name << ": " << c.adapter.error().Message();
        continue;
      }
      for (size_t size : sizes) {
        auto back = co_await EchoOnce(*c.adapter, target->LocalAddr(), size);
        EXPECT_TRUE(back) << c.name << ", " << size << " bytes: " << back.error().Message();
      }
    }
    (void)target->Close();
  });
}

}  // namespace
}  // namespace zelk::outbound
