/*
 * Checks which options the VMess outbound accepts, which UDP mode they select, and how the
 * fallback packet connection treats a foreign destination. The first two tests go through
 * VmessEntry, which decodes a line of YAML and calls NewVmess, so field names and construction
 * rules are tested together and nothing is dialled. The last one drives VmessPacketConn directly
 * over a scripted stream that records what is written.
 */
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/trojan/test_peers.h"
#include "kernel/adapter/outbound/vmess/vmess.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"

namespace zelk::outbound {
namespace {

// The keys are pasted in before the closing brace, so a non-empty string has to start with ", ".
// Errors from decoding and from NewVmess come back the same way, and a case can expect either.
Result<std::shared_ptr<Vmess>> VmessEntry(const std::string& keys) {
  auto v = structure::ParseYaml("{name: v, server: 127.0.0.1, port: 443, uuid: u, alterId: 0" + keys + "}");
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  VmessOption option;
  if (auto r = structure::ProxyDecoder().Decode(v->AsMap(), &option); !r) return Fail(std::move(r.error()));
  return NewVmess(std::move(option));
}

TEST(VmessOutbound, ConstructionVerdicts) {
  struct Case {
    const char* keys;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {", cipher: AUTO", nullptr},
      {", cipher: aes-256-gcm", "vmess: unsupported security type: aes-256-gcm"},
      {", cipher: auto, reality-opts: {public-key: "
       "SDTHjOcvXEkU3tXmSV_Z6AWKqUf1u9GIn0X3TSEvZ1M}",
       "REALITY requires TLS"},
      {", cipher: auto, network: kcp, tls: true, shadow-tls-opts: {password: p}",
       "ShadowTLS only supports TCP transports"},
      {", cipher: auto, network: kcp", nullptr},
      {", cipher: auto, network: mkcp, tls: true, jls-opts: {username: u, password: p}",
       "JLS only supports TCP transports"},
      {", cipher: auto, network: mkcp, tls: true, reality-opts: {public-key: "
       "SDTHjOcvXEkU3tXmSV_Z6AWKqUf1u9GIn0X3TSEvZ1M}",
       nullptr},
      {", cipher: auto, network: mekya", nullptr},
      {", cipher: auto, network: mekya, mekya-opts: {url: example.org}", "mekya: empty url host"},
      {", cipher: auto, network: mekya, mekya-opts: {url: 'http://example.org/'}",
       "mekya: unsupported url scheme \"http\""},
      // The key is the TLSMirror client's to check, at the first dial.
      {", cipher: auto, tls: true, tlsmirror-opts: {primary-key: k}", nullptr},
      {", cipher: auto, tlsmirror-opts: {primary-key: k}", "TLSMirror requires TLS"},
      {", cipher: auto, network: mkcp, tls: true, tlsmirror-opts: {primary-key: k}", nullptr},
      {", cipher: auto, tls: true, tlsmirror-opts: {primary-key: k}, jls-opts: {username: u, password: p}",
       "security modes are mutually exclusive: JLS, TLSMirror"},
  };
  for (const auto& c : cases) {
    auto v = VmessEntry(c.keys);
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted outbound.
      EXPECT_TRUE(v) << c.keys << ": " << v.error().Message();
    } else {
      // Leaves the test if the outbound was accepted, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(v) << c.keys;
      EXPECT_EQ(v.error().Message(), c.error) << c.keys;
    }
  }
}

// Covers the encoding names and the precedence of XUDP, which clears PacketAddr however it was
// switched on.
TEST(VmessOutbound, PacketEncodingPicksTheUdpMode) {
  struct Case {
    const char* keys;
    bool xudp, packet_addr;
  };
  const Case cases[] = {
      {", packet-encoding: xudp, packet-addr: true", true, false},
      {", packet-encoding: packetaddr", false, true},
      {", packet-encoding: packet", false, true},
      {", packet-encoding: none", false, false},
      {", xudp: true, packet-addr: true", true, false},
  };
  for (const auto& c : cases) {
    auto v = VmessEntry(std::string(", cipher: auto") + c.keys);
    ASSERT_TRUE(v) << c.keys;
    EXPECT_EQ((*v)->Option().XUDP, c.xudp) << c.keys;
    EXPECT_EQ((*v)->Option().PacketAddr, c.packet_addr) << c.keys;
    // The base option receives the flag separately, so this fails if the base were built before
    // "packet-encoding" is applied.
    EXPECT_EQ((*v)->ProxyInfo().XUDP, c.xudp) << c.keys;
  }
}

TEST(VmessOutbound, FallbackPacketConnRefusesOtherDestinations) {
  zelk::testing::RunTask([&]() -> netio::Task<void> {
    auto stream = std::make_shared<net::testconn::ScriptConn>();
    auto raddr = *netio::ParseAddrPort("udp", "1.2.3.4:53");
    VmessPacketConn pc(stream, raddr);
    std::array<std::byte, 3> p{std::byte{1}, std::byte{2}, std::byte{3}};
    // Only the port differs, 54 against 53, so a comparison of the IP alone would let this packet
    // through.
    auto w = co_await pc.WriteTo(p, *netio::ParseAddrPort("udp", "1.2.3.4:54"));
    // The plain ASSERT macros use a bare return, which a coroutine does not allow; hence the CO_
    // form.
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Message(), "udp packet dropped due to mismatched remote address");
    // Shows that the refusal comes before the stream is touched, not after a partial write.
    EXPECT_TRUE(stream->written.empty());
    auto ok = co_await pc.WriteTo(p, raddr);
    CO_ASSERT_TRUE(ok);
    // Exactly the three payload bytes: the fallback adds no length or address of its own.
    EXPECT_EQ(stream->written.size(), 3u);
  });
}

}  // namespace
}  // namespace zelk::outbound
