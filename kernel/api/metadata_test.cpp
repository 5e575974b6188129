/*
 * Checks the connection record through its texts, its setters and its JSON. Addresses enter
 * through IPOf and mostly come back as text, so parsing and formatting are tested together, and
 * the expected strings spell out exact output, error messages and key order included. The tables
 * for source details and for host:port texts build a new record per case, while the test that sets
 * address values reuses one record: each step there starts from what the previous one left.
 */
#include "kernel/api/metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelk::api {
namespace {

// The parse result is dereferenced unchecked, so only texts that form an address may be passed.
netio::IPAddr IPOf(const char* text) { return *netio::ParseIP(text); }

TEST(MetadataTest, EmptyRecord) {
  Metadata m;
  EXPECT_EQ(m.String(), "<nil>");
  EXPECT_EQ(m.RemoteAddress(), "<nil>:0");
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  EXPECT_FALSE(m.SourceValid());
  // With neither host nor address the record falls to the domain-name type, not to an IP type.
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);
  EXPECT_EQ(m.SourceDetail(), "invalid IP:0");
  EXPECT_FALSE(m.AddrPort().Addr.has_value());
  EXPECT_FALSE(m.UDPAddr().has_value());
}

TEST(MetadataTest, AddressTexts) {
  Metadata m;
  m.Host = "example.org";
  m.DstIP = IPOf("192.0.2.1");
  m.DstPort = 443;
  EXPECT_EQ(m.RemoteAddress(), "example.org:443");
  EXPECT_EQ(m.String(), "example.org");
  EXPECT_EQ(m.AddrType(), AddrType::DomainName);

  m.Host.clear();
  EXPECT_EQ(m.RemoteAddress(), "192.0.2.1:443");
  EXPECT_EQ(m.AddrType(), AddrType::IPv4);

  m.DstIP = IPOf("2001:db8::1");
  m.DstPort = 53;
  EXPECT_EQ(m.RemoteAddress(), "[2001:db8::1]:53");
  EXPECT_EQ(m.AddrType(), AddrType::IPv6);

  // A mapped address counts as IPv6 until it is unmapped.
  m.DstIP = IPOf("::ffff:10.0.0.1");
  EXPECT_EQ(m.AddrType(), AddrType::IPv6);
  EXPECT_EQ(m.String(), "::ffff:10.0.0.1");
  ASSERT_TRUE(m.AddrPort().Addr.has_value());
  // AddrPort unmaps the copy it returns, while DstIP itself stays mapped, as the text above shows.
  EXPECT_EQ(*m.AddrPort().Addr, IPOf("10.0.0.1"));

  // The zone prints as a number as long as index 999 belongs to no interface on the machine;
  // otherwise that interface's name would appear instead.
  m.SrcIP = IPOf("fe80::1%999");
  m.SrcPort = 5353;
  EXPECT_EQ(m.SourceAddress(), "[fe80::1%999]:5353");
  EXPECT_TRUE(m.SourceValid());
}

TEST(MetadataTest, IPTextFollowsRFC5952) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::2:3", "::2:3"},                                // not the deprecated IPv4-compatible form
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0000:0000:0000:0000:0001:0000", "2001:db8::1:0"},
      {"::ffff:192.0.2.7", "::ffff:192.0.2.7"},
      {"fe80::a%999", "fe80::a%999"},
  };
  // Each input is parsed and printed again, so upper case, leading zeros and full-length forms
  // must all come out in the standard short form.
  for (const auto& c : cases) EXPECT_EQ(IPString(IPOf(c.in)), c.want) << c.in;
  EXPECT_EQ(IPString(std::nullopt), "");
}

// The four HTTP cases cover each mix of known and unknown process and uid. For the Inner record
// the address set below must not appear at all, because the kernel's name replaces the whole text.
TEST(MetadataTest, SourceDetail) {
  struct Case {
    Type type;
    std::string process;
    uint32_t uid;
    const char* want;
  };
  const Case cases[] = {
      {Type::HTTP, "curl", 1000, "192.168.1.5:51514(curl, uid=1000)"},
      {Type::HTTP, "", 1000, "192.168.1.5:51514(uid=1000)"},
      {Type::HTTP, "curl", 0, "192.168.1.5:51514(curl)"},
      {Type::HTTP, "", 0, "192.168.1.5:51514"},
      {Type::Inner, "pardus", 0, "pardus"},
  };
  for (const auto& c : cases) {
    Metadata m;
    m.SrcIP = IPOf("192.168.1.5");
    m.SrcPort = 51514;
    m.Type = c.type;
    m.Process = c.process;
    m.Uid = c.uid;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

// The returned pointer tells whether a copy was made: the same address means the shared record
// itself.
TEST(MetadataTest, PureDropsHostOnlyForMappedModes) {
  auto m = std::make_shared<Metadata>();
  m->Host = "example.org";
  m->DstIP = IPOf("192.0.2.1");
  m->DNSMode = DNSMode::FakeIP;
  EXPECT_EQ(m->Pure().get(), m.get());

  m->DNSMode = DNSMode::RedirHost;
  auto pure = m->Pure();
  EXPECT_NE(pure.get(), m.get());
  EXPECT_EQ(pure->Host, "");
  EXPECT_EQ(pure->DstIP, m->DstIP);
  EXPECT_EQ(m->Host, "example.org");

  m->DNSMode = DNSMode::Hosts;
  m->DstIP.reset();  // nothing mapped yet: the name is all there is
  EXPECT_EQ(m->Pure().get(), m.get());
}

TEST(MetadataTest, CloneIsIndependent) {
  auto m = std::make_shared<Metadata>();
  m->Host = "a.example";
  m->SrcGeoIP = std::vector<std::string>{"CN"};
  auto c = m->Clone();
  EXPECT_NE(c.get(), m.get());
  c->Host = "b.example";
  EXPECT_EQ(m->Host, "a.example");
  EXPECT_EQ(c->SrcGeoIP, m->SrcGeoIP);
}

TEST(MetadataTest, SetRemoteAddress) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;  // expected Host
    const char* ip;    // expected DstIP text ("" absent)
    uint16_t port;
    const char* error;  // expected error text when !ok
  };
  // A port that is not a number or is too large gives 0 without failing: "web" and "70000" both
  // do. Brackets alone do not make an address, so "[example.org]:1" sets a name.
  const Case cases[] = {
      {"[::ffff:10.0.0.1]:8080", true, "", "10.0.0.1", 8080, ""},
      {"example.org:web", true, "example.org", "", 0, ""},
      {"example.org:70000", true, "example.org", "", 0, ""},
      {"1.2.3.4:80", true, "", "1.2.3.4", 80, ""},
      {"[2001:db8::1]:53", true, "", "2001:db8::1", 53, ""},
      {"[example.org]:1", true, "example.org", "", 1, ""},
      {"001.2.3.4:80", true, "001.2.3.4", "", 80, ""},  // not an address: a name
      {"example.org", false, "", "", 0, "address example.org: missing port in address"},
      {"::1:80", false, "", "", 0, "address ::1:80: too many colons in address"},
      {"[::1:80", false, "", "", 0, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", false, "", "", 0, "address [::1]x:80: missing port in address"},
      {"[::1]:80:1", false, "", "", 0, "address [::1]:80:1: too many colons in address"},
      {"a]b:80", false, "", "", 0, "address a]b:80: unexpected ']' in address"},
      {"a[b:80", false, "", "", 0, "address a[b:80: unexpected '[' in address"},
      {"", false, "", "", 0, "missing port in address"},
  };
  for (const auto& c : cases) {
    Metadata m;
    // Host, address and port all start filled, so a leftover from the old destination shows up on
    // success and a changed host or port shows up on failure.
    m.Host = "before.example";
    m.DstIP = IPOf("198.51.100.1");
    m.DstPort = 9;
    auto r = m.SetRemoteAddress(c.in);
    // This must stop the test on a mismatch, since the error read below exists only if the call
    // failed.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(m.Host, "before.example") << "a failed split changes nothing";
      EXPECT_EQ(m.DstPort, 9);
      continue;
    }
    EXPECT_EQ(m.Host, c.host) << c.in;
    EXPECT_EQ(IPString(m.DstIP), c.ip) << c.in;
    EXPECT_EQ(m.DstPort, c.port) << c.in;
  }

  Metadata m;
  ASSERT_TRUE(m.SetRemoteAddress("[::ffff:10.0.0.1]:8080"));
  EXPECT_EQ(m.AddrType(), AddrType::IPv4);
  // A NUL would cut the text short for the address parser.
  ASSERT_TRUE(m.SetRemoteAddress(std::string_view("1.2.3.4\0x:80", 12)));
  EXPECT_FALSE(m.DstIP.has_value());
}

TEST(MetadataTest, SetRemoteAddr) {
  Metadata m;
  m.Host = "keep.example";
  ASSERT_TRUE(m.SetRemoteAddr(netio::Addr{}));
  EXPECT_EQ(m.Host, "keep.example");
  EXPECT_FALSE(m.DstIP.has_value());

  // An IP value sets the address and the port; the host stays as it was.
  ASSERT_TRUE(m.SetRemoteAddr(netio::Addr::FromIP("tcp", IPOf("::ffff:1.2.3.4"), 443)));
  EXPECT_EQ(IPString(m.DstIP), "1.2.3.4");
  EXPECT_EQ(m.DstPort, 443);
  EXPECT_EQ(m.Host, "keep.example");

  // A name-carrying value sets the host; the address stays.
  ASSERT_TRUE(m.SetRemoteAddr(netio::Addr::FromFqdn("udp", "example.com", 53)));
  EXPECT_EQ(m.Host, "example.com");
  EXPECT_EQ(m.DstPort, 53);
  EXPECT_EQ(IPString(m.DstIP), "1.2.3.4");

  // Port 0 falls back to the text form.
  ASSERT_TRUE(m.SetRemoteAddr(netio::Addr::FromIP("tcp", IPOf("5.6.7.8"), 0)));
  // The text form goes through the host:port parser, which replaces the whole destination and so
  // drops example.com, unlike the direct IP step above.
  EXPECT_EQ(m.Host, "");
  EXPECT_EQ(IPString(m.DstIP), "5.6.7.8");
  EXPECT_EQ(m.DstPort, 0);

  // A zone carried beside the address is kept.
  ASSERT_TRUE(m.SetRemoteAddr(netio::Addr::FromIP("udp", IPOf("fe80::1"), 53, "999")));
  EXPECT_EQ(m.RemoteAddress(), "[fe80::1%999]:53");

  netio::Addr pipe;
  // A set network makes the value differ from the default address, so it is not skipped as absent
  // but fails on its text.
  pipe.network = "pipe";
  EXPECT_FALSE(m.SetRemoteAddr(pipe));
}

TEST(MetadataTest, UDPAddrAndSourceAddrPort) {
  Metadata m;
  m.DstIP = IPOf("::ffff:192.0.2.9");
  m.DstPort = 53;
  EXPECT_FALSE(m.UDPAddr().has_value()) << "tcp has no UDP address";
  m.NetWork = NetWork::UDP;
  auto addr = m.UDPAddr();
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->network, "udp");
  EXPECT_EQ(addr->String(), "192.0.2.9:53");

  m.SrcIP = IPOf("::ffff:10.1.1.1");
  m.SrcPort = 4000;
  auto src = m.SourceAddrPort();
  EXPECT_EQ(src.Addr, IPOf("10.1.1.1"));
  EXPECT_EQ(src.Port, 4000);
}

TEST(MetadataTest, SwapSrcDst) {
  Metadata m;
  m.SrcIP = IPOf("10.0.0.1");
  m.DstIP = IPOf("10.0.0.2");
  m.SrcPort = 1;
  m.DstPort = 2;
  m.SrcIPASN = "1 A";
  m.DstIPASN = "2 B";
  m.SrcGeoIP = std::vector<std::string>{"CN"};
  // Host and InPort are set to show that the exchange leaves them alone; Host still belongs to the
  // destination afterwards.
  m.Host = "h";
  m.InPort = 7;
  m.SwapSrcDst();
  EXPECT_EQ(IPString(m.SrcIP), "10.0.0.2");
  EXPECT_EQ(IPString(m.DstIP), "10.0.0.1");
  EXPECT_EQ(m.SrcPort, 2);
  EXPECT_EQ(m.DstPort, 1);
  EXPECT_EQ(m.SrcIPASN, "2 B");
  EXPECT_EQ(m.DstIPASN, "1 A");
  // Absence moves too: the destination had no codes, so the source ends up without codes instead
  // of keeping its old ones.
  EXPECT_FALSE(m.SrcGeoIP.has_value());
  EXPECT_EQ(m.DstGeoIP, std::vector<std::string>{"CN"});
  EXPECT_EQ(m.Host, "h");
  EXPECT_EQ(m.InPort, 7);
}

TEST(MetadataTest, JSONOfEmptyRecord) {
  // The text is compared whole, so a renamed, added or reordered key fails here. Absent geo codes
  // read null, whereas absent addresses read as empty strings.
  EXPECT_EQ(Metadata().MarshalJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"",)"
            R"("sourceGeoIP":null,"destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"",)"
            R"("sourcePort":"0","destinationPort":"0","inboundIP":"","inboundPort":"0",)"
            R"("inboundName":"","inboundUser":"","rematchName":"","host":"","dnsMode":"normal",)"
            R"("uid":0,"process":"","processPath":"","specialProxy":"","specialRules":"",)"
            R"("remoteDestination":"","dscp":0,"sniffHost":""})");
}

TEST(MetadataTest, JSONOfFilledRecord) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::Socks5;
  m.SrcIP = IPOf("192.168.1.5");
  m.DstIP = IPOf("::ffff:1.2.3.4");
  m.SrcGeoIP = std::vector<std::string>{"LAN"};
  m.DstGeoIP = std::vector<std::string>{};
  m.SrcIPASN = "";
  m.DstIPASN = "13335 Cloudflare, Inc.";
  m.SrcPort = 51514;
  m.DstPort = 443;
  m.InIP = IPOf("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed";
  m.InUser = "alice";
  m.RematchName = "again";
  m.Host = "example.org";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.ProcessPath = "/usr/bin/curl";
  m.SpecialProxy = "DIRECT";
  m.SpecialRules = "sub";
  m.RemoteDst = "1.2.3.4:443";
  // DSCP is an 8-bit integer and must be written as the number 46, not as a character.
  m.DSCP = 46;
  // Set to show that it stays out of the JSON: no key in the expected text carries it.
  m.RawSrcAddr = netio::Addr::FromIP("udp", IPOf("192.168.1.5"), 51514);
  m.SniffHost = "sni.example";
  EXPECT_EQ(m.MarshalJSON(), R"({"network":"udp","type":"Socks5","sourceIP":"192.168.1.5",)"
                             R"("destinationIP":"::ffff:1.2.3.4","sourceGeoIP":["LAN"],"destinationGeoIP":[],)"
                             R"("sourceIPASN":"","destinationIPASN":"13335 Cloudflare, Inc.",)"
                             R"("sourcePort":"51514","destinationPort":"443","inboundIP":"127.0.0.1",)"
                             R"("inboundPort":"7890","inboundName":"mixed","inboundUser":"alice",)"
                             R"("rematchName":"again","host":"example.org","dnsMode":"fake-ip","uid":1000,)"
                             R"("process":"curl","processPath":"/usr/bin/curl","specialProxy":"DIRECT",)"
                             R"("specialRules":"sub","remoteDestination":"1.2.3.4:443","dscp":46,)"
                             R"("sniffHost":"sni.example"})");

  nlohmann::ordered_json j = m;
  ASSERT_EQ(j.size(), 25u);
  EXPECT_EQ(j.begin().key(), "network");
  EXPECT_EQ(j.back(), "sni.example");
  // Indent -1 gives the compact form, so the document value and the directly written text must
  // agree byte for byte.
  EXPECT_EQ(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), m.MarshalJSON());
}

TEST(MetadataTest, JSONSurvivesInvalidUTF8) {
  Metadata m;
  // The byte 0xff cannot occur in valid UTF-8; it must come out as the three bytes ef bf bd, which
  // encode U+FFFD.
  m.SniffHost = "bad\xff";
  auto text = m.MarshalJSON();
  EXPECT_NE(text.find("\"sniffHost\":\"bad\xef\xbf\xbd\""), std::string::npos) << text;
}

TEST(ChainTest, Texts) {
  EXPECT_EQ(Chain{}.String(), "");
  EXPECT_EQ(Chain{}.Last(), "");
  EXPECT_EQ(Chain{"A"}.String(), "A");
  EXPECT_EQ((Chain{"HK-01", "Proxy"}.String()), "Proxy[HK-01]");
  Chain abc{"A", "B", "C"};
  EXPECT_EQ(abc.String(), "C[A]");
  EXPECT_EQ(abc.Last(), "A");
}

// A Unix socket address has no port: it cannot give a destination.
TEST(MetadataTest, SetRemoteAddrOfAUnixAddressFails) {
  netio::Addr unix;
  unix.network = "unix";
  unix.fqdn = "/run/x.sock";
  EXPECT_EQ(unix.String(), "/run/x.sock");
  Metadata m;
  // With port 0 the path in fqdn is not taken as a host; the text "/run/x.sock" then fails for
  // want of a colon.
  EXPECT_FALSE(m.SetRemoteAddr(unix));
  EXPECT_TRUE(m.Host.empty());
}

}  // namespace
}  // namespace zelk::api
