/*
 * Checks which "ssr" entries become an adapter and which error the others give. BuildSSREntry
 * joins a fixed set of fields with those of the test, decodes the YAML into an option and hands it
 * to NewShadowSocksR, so a refusal can come from the decoder or from the constructor function. The
 * last test goes through the general proxy parser instead. No server is contacted.
 */
#include <gtest/gtest.h>

#include "kernel/adapter/outbound/ssr/ssr.h"
#include "kernel/adapter/parser.h"

namespace zelk::outbound {
namespace {

// The caller's fields must complete the entry: cipher, obfs and protocol are not filled in here.
Result<std::shared_ptr<ShadowSocksR>> BuildSSREntry(std::string_view fields) {
  std::string yaml = "{name: r, server: 127.0.0.1, port: 8388, password: pw, " + std::string(fields) + "}";
  auto v = structure::ParseYaml(yaml);
  if (!v || !v->IsMap()) return Fail(Error("bad yaml"));
  ShadowSocksROption option;
  if (auto r = structure::ProxyDecoder().Decode(*v, &option); !r) return Fail(r.error());
  return NewShadowSocksR(std::move(option));
}

TEST(SSROutboundOption, AcceptedCombinations) {
  // Cipher names may be in upper case, as in AES-256-CFB, unlike the special name "none" among the
  // refused entries.
  for (const char* fields : {
           "cipher: none, obfs: plain, protocol: origin",
           "cipher: dummy, obfs: http_simple, protocol: auth_sha1_v4",
           "cipher: AES-256-CFB, obfs: tls1.2_ticket_auth, protocol: auth_aes128_md5",
           "cipher: rc4-md5, obfs: http_post, protocol: auth_aes128_sha1, udp: true",
           "cipher: chacha20-ietf, obfs: random_head, protocol: auth_chain_a, protocol-param: '1:k'",
           "cipher: aes-128-ctr, obfs: tls1.2_ticket_fastauth, protocol: auth_chain_b, obfs-param: x.example",
       }) {
    auto r = BuildSSREntry(fields);
    ASSERT_TRUE(r) << fields << ": " << r.error().Message();
    EXPECT_EQ((*r)->Type(), api::AdapterType::ShadowsocksR);
    EXPECT_EQ((*r)->Addr(), "127.0.0.1:8388");
    EXPECT_FALSE((*r)->SupportUOT());
  }
  auto udp = BuildSSREntry("cipher: none, obfs: plain, protocol: origin, udp: true");
  ASSERT_TRUE(udp);
  EXPECT_TRUE((*udp)->SupportUDP());
}

TEST(SSROutboundOption, RefusedEntries) {
  struct Case {
    const char* fields;
    const char* error;
  };
  // "None" isn't rewritten to "dummy" and so is unknown to PickCipher; "DUMMY" is known to it but
  // then fails the stream cipher check. The last row stops earlier, in the decoder, because
  // protocol is not marked as omittable.
  const Case cases[] = {
      {"cipher: None, obfs: plain, protocol: origin",
       "ssr 127.0.0.1:8388 cipher: None initialize error: cipher not supported"},
      {"cipher: rot13, obfs: plain, protocol: origin",
       "ssr 127.0.0.1:8388 cipher: rot13 initialize error: cipher not supported"},
      {"cipher: aes-128-gcm, obfs: plain, protocol: origin",
       "aes-128-gcm is not none or a supported stream cipher in ssr"},
      {"cipher: DUMMY, obfs: plain, protocol: origin", "DUMMY is not none or a supported stream cipher in ssr"},
      {"cipher: none, obfs: Plain, protocol: origin",
       "ssr 127.0.0.1:8388 initialize obfs error: Obfs Plain not supported"},
      {"cipher: none, obfs: plain, protocol: auth_chain_z",
       "ssr 127.0.0.1:8388 initialize protocol error: protocol auth_chain_z not supported"},
      {"cipher: none, obfs: plain", "'' has unset fields: protocol"},
  };
  for (const auto& c : cases) {
    auto r = BuildSSREntry(c.fields);
    ASSERT_FALSE(r) << c.fields;
    // Compares the whole text, so a change of wording in the adapter or the plugins has to be made
    // here too.
    EXPECT_EQ(r.error().Message(), c.error) << c.fields;
  }
}

TEST(SSROutboundOption, ParserBuildsIt) {
  auto v = structure::ParseYaml(
      "{type: ssr, name: r, server: '::1', port: 1, password: p, cipher: none, "
      "obfs: plain, protocol: origin, dialer-proxy: up}");
  ASSERT_TRUE(v);
  auto proxy = adapter::ParseProxy(v->AsMap());
  ASSERT_TRUE(proxy) << proxy.error().Message();
  EXPECT_EQ((*proxy)->Type(), api::AdapterType::ShadowsocksR);
  // The brackets come from joining an IPv6 host with a port.
  EXPECT_EQ((*proxy)->Addr(), "[::1]:1");
  EXPECT_EQ((*proxy)->ProxyInfo().DialerProxy, "up");
}

}  // namespace
}  // namespace zelk::outbound
