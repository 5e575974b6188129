/*
 * Feeds the HTTP sniffer hand-made byte strings and compares the text that Outcome makes of each
 * result: a host, a request for more bytes, or an error message. The HTTP/1 cases are literal
 * strings in one table. The HTTP/2 cases are put together in layers, with H2 encoding a header
 * block, Frame wrapping it and Preface opening the connection. Both Sniff overloads end in the
 * same SniffHTTP call, and each call starts from nothing.
 */
#include "kernel/component/sniffer/http.h"

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/test_fixtures.h"

namespace zelk::sniffer {
namespace {

using namespace testing;

std::string Sniff(std::string_view data) { return Outcome(SniffHTTP(AsBytes(data))); }

TEST(HTTPSniffer, Http1Table) {
  // data is the whole buffer seen so far, and want is the exact text expected from Outcome.
  struct Case {
    std::string data;
    std::string want;
  };
  const std::string giveUp = "not enough information for making a decision";
  // Each "need" value here is one more than the bytes given. "GET / HTTP/1.1" is 14 bytes and
  // yields need:15. A Host line that has just ended is not final either, because the next byte
  // could begin a folded line: 35 bytes ending in "cut.example\r\n" yield need:36, and one further
  // "A" settles the host.
  const Case cases[] = {
      {"GE", "need:3"},
      {"GEX", "not an HTTP"},
      {"FOO / HTTP/1.1\r\n", "not an HTTP"},
      {"get / HTTP/1.1\r\nhost: lower.example\r\n\r\n", "host:lower.example"},
      {"GET / HTTP/1.1\r\nHost: WWW.Example.COM.:8080\r\n\r\n", "host:www.example.com"},
      {"GET / HTTP/1\r\nHost: a.example\r\n\r\n", giveUp},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", giveUp},
      {"GET / HTTP/1.1\r\nAccept: */*\r\nUser-Ag", "need:37"},
      {"GET / HTTP/1.1", "need:15"},
      {"CONNECT tunnel.example:443 HTTP/1.1\r\n\r\n", "host:tunnel.example"},
      {"GET http://user:pw@inner.example:81/p?q HTTP/1.1\r\nHost: outer.example\r\n\r\n", "host:inner.example"},
      {"GET http://10.0.0.1/ HTTP/1.1\r\nHost: fallback.example\r\n\r\n", "host:fallback.example"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: 192.0.2.1\r\n\r\n", "host is ip"},
      // Header names in any case; a name with spaces around it is another header.
      {"POST /x HTTP/1.1\r\nhOsT: Case.Example\r\n\r\n", "host:case.example"},
      {"GET / HTTP/1.1\r\nHost : spaced.example\r\nHOST:real.example\r\n\r\n", "host:real.example"},
      // Folded lines belong to the header above them: a folded "host:" is no Host header,
      // and a folded Host value is joined.
      {"GET / HTTP/1.1\r\nX-Long: a\r\n host: folded.example\r\nHost: right.example\r\n\r\n", "host:right.example"},
      {"GET / HTTP/1.1\r\nHost:\r\n  unfolded.example\r\n\r\n", "host:unfolded.example"},
      {"GET / HTTP/1.1\r\nHost:\r\n", "need:24"},
      {"GET / HTTP/1.1\r\nHost: cut.example\r\n", "need:36"},
      {"GET / HTTP/1.1\r\nHost: cut.example\r\nA", "host:cut.example"},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r", "need:24"},
      {"", "need:1"},
      {"GET  HTTP/1.1 x\r\n\r\n", giveUp},
  };
  for (const auto& c : cases) EXPECT_EQ(Sniff(c.data), c.want) << c.data;
}

TEST(HTTPSniffer, TwentyFourBytesOfSomethingElseAreHttp1) {
  // The input is as long as the HTTP/2 preface but differs in the "SM" bytes, so it falls to the
  // HTTP/1 rules, where PRI is no accepted method.
  EXPECT_EQ(Sniff("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"), "not an HTTP");
}

// HTTP/2 with prior knowledge: frames built with nghttp2's own HPACK encoder.
class H2 {
 public:
  // The deflater keeps a dynamic table between blocks, so a second block from the same object may
  // refer to entries that a fresh decoder has never seen. Tests therefore take a new H2 for every
  // connection with different fields.
  H2() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~H2() { nghttp2_hd_deflate_del(deflater_); }

  Bytes Block(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields) {
      // nghttp2_nv holds non-const pointers, hence the casts. They point into fields, which
      // outlives the encoding call.
      nva.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    // The bound is an upper limit, so the buffer is cut to the encoded length afterwards.
    Bytes out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()));
    auto n = nghttp2_hd_deflate_hd(deflater_, (uint8_t*)out.data(), out.size(), nva.data(), nva.size());
    out.resize(static_cast<size_t>(n));
    return out;
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// A frame header is nine bytes: a 24-bit payload length, type, flags and a 32-bit stream number,
// written here as two 16-bit halves.
Bytes Frame(uint8_t type, uint8_t flags, uint32_t stream, const Bytes& payload) {
  Bytes f;
  Put24(f, payload.size());
  Put8(f, type), Put8(f, flags);
  Put16(f, stream >> 16), Put16(f, stream & 0xffff);
  Append(f, payload);
  return f;
}

Bytes Preface(bool settings = true) {
  Bytes b;
  Append(b, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  // Type 4 is SETTINGS, and six zero bytes make one well-formed entry. Passing false lets a test
  // supply its own first frame.
  if (settings) Append(b, Frame(4, 0, 0, Bytes(6)));
  return b;
}

std::string Sniff(const Bytes& b) { return Outcome(SniffHTTP(b)); }

TEST(HTTPSniffer, Http2) {
  const std::string giveUp = "not enough information for making a decision";
  H2 h2;
  Bytes block = h2.Block({{":method", "GET"}, {":scheme", "https"}, {":authority", "H2.Example:443"}, {":path", "/"}});

  Bytes plain = Preface();
  Append(plain, Frame(1, 0x4, 1, block));
  EXPECT_EQ(Sniff(plain), "host:h2.example");

  Bytes noSettings = Preface(false);
  Append(noSettings, Frame(1, 0x4, 1, block));
  EXPECT_EQ(Sniff(noSettings), giveUp);

  // SETTINGS entries are six bytes each, so a payload of seven cannot be valid.
  Bytes badSettings = Preface(false);
  Append(badSettings, Frame(4, 0, 0, Bytes(7)));
  EXPECT_EQ(Sniff(badSettings), giveUp);

  // Flag 0x1 marks an acknowledgement, which must have an empty payload.
  Bytes ackWithPayload = Preface(false);
  Append(ackWithPayload, Frame(4, 0x1, 0, Bytes(6)));
  EXPECT_EQ(Sniff(ackWithPayload), giveUp);

  // A header block continued on another stream gives up; on the same stream it is read.
  Bytes head(block.begin(), block.begin() + 3), rest(block.begin() + 3, block.end());
  Bytes wrongStream = Preface();
  Append(wrongStream, Frame(1, 0, 1, head));
  Append(wrongStream, Frame(9, 0x4, 3, rest));
  EXPECT_EQ(Sniff(wrongStream), giveUp);
  Bytes continued = Preface();
  Append(continued, Frame(1, 0, 1, head));
  Append(continued, Frame(9, 0x4, 1, rest));
  EXPECT_EQ(Sniff(continued), "host:h2.example");

  // Both names: ":authority" wins.
  H2 other;
  // "host" is put first in the block, so taking the first match would fail this case.
  Bytes both = Preface();
  Append(both, Frame(1, 0x4, 1, other.Block({{"host", "host.example"}, {":authority", "auth.example"}})));
  EXPECT_EQ(Sniff(both), "host:auth.example");

  // Padding and priority are skipped.
  H2 third;
  Bytes fields = third.Block({{":authority", "padded.example"}});
  Bytes payload;
  // The payload is one pad-length byte of 3, five priority bytes, the fields, then three bytes of
  // padding. Flags 0x8 and 0x20 announce the padding and the priority part.
  Put8(payload, 3);
  payload.insert(payload.end(), 5, std::byte{0});
  Append(payload, fields);
  payload.insert(payload.end(), 3, std::byte{0});
  Bytes padded = Preface();
  Append(padded, Frame(1, 0x4 | 0x8 | 0x20, 1, payload));
  EXPECT_EQ(Sniff(padded), "host:padded.example");

  // Every prefix of a complete request asks for more (or already has the name).
  for (size_t len = 0; len < plain.size(); ++len) {
    std::string got = Sniff(Bytes(plain.begin(), plain.begin() + len));
    EXPECT_TRUE(got.starts_with("need:") || got == "host:h2.example") << len << ": " << got;
  }
}

}  // namespace
}  // namespace zelk::sniffer
