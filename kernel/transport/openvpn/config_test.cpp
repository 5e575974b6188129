// The client configuration's normalisation, checks, cipher negotiation and dial address.
#include "kernel/transport/openvpn/config.h"

#include <gtest/gtest.h>

namespace zelk::transport::openvpn {
namespace {

// HasPEMBlock compares labels and does not decode the body, so this short text serves as CA and as
// certificate.
constexpr const char* kPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// The smallest config that Prepare accepts: host, port, CA and a username in place of a
// certificate pair. The spaces around the host are there to show that Prepare trims it.
ClientConfig Valid() {
  ClientConfig c;
  c.RemoteHost = " vpn.example ";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Username = "u";
  return c;
}

// Each row edits a fresh valid config and expects either an exact error message or a normalised
// field. Because validation stops at its first failure, a row should break one rule only, or it
// may report another rule's message.
TEST(OpenVPNConfig, NormalisesAndRefuses) {
  struct Case {
    std::function<void(ClientConfig&)> edit;
    std::string error;  // "" when Prepare succeeds
    // Left empty in the rows that expect an error; it is called only after Prepare succeeds, so a
    // success row must supply it.
    std::function<bool(const ClientConfig&)> check;
  };
  const Case cases[] = {
      {[](ClientConfig& c) { c.Proto = " TCP4-Client "; }, "", [](const ClientConfig& c) { return c.Proto == "tcp"; }},
      {[](ClientConfig&) {}, "",
       [](const ClientConfig& c) {
         // Nothing was edited, so these are the defaults for the empty fields, plus the trimmed
         // host.
         return c.Proto == "udp" && c.Cipher == "AES-128-GCM" && c.Auth == "SHA256" && c.Dev == "tun" &&
                c.RemoteHost == "vpn.example";
       }},
      {[](ClientConfig& c) { c.Proto = "udp6"; },
       "unsupported openvpn proto \"udp6\": only udp and tcp are supported",
       {}},
      {[](ClientConfig& c) { c.Cipher = "aes-cbc"; }, "",
       [](const ClientConfig& c) { return c.Cipher == "AES-128-CBC"; }},
      {[](ClientConfig& c) { c.Cipher = "BF-CBC"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, "
       "AES-256-CBC and CHACHA20-POLY1305 are supported",
       {}},
      {[](ClientConfig& c) { c.Auth = "sha-1"; }, "", [](const ClientConfig& c) { return c.Auth == "SHA1"; }},
      {[](ClientConfig& c) { c.Auth = "SHA-256"; },
       "unsupported openvpn auth \"SHA-256\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported",
       {}},
      {[](ClientConfig& c) { c.CompLZO = "Adaptive"; }, "", [](const ClientConfig& c) { return c.CompLZO == "yes"; }},
      {[](ClientConfig& c) { c.Dev = "TUN"; }, "", [](const ClientConfig& c) { return c.Dev == "tun"; }},
      {[](ClientConfig& c) { c.Dev = "tap"; }, "unsupported openvpn dev \"tap\": only dev tun is supported", {}},
      {[](ClientConfig& c) { c.Dev = "  "; }, "unsupported openvpn dev \"\": only dev tun is supported", {}},
      {[](ClientConfig& c) { c.KeyDirection = " 1"; },
       "unsupported openvpn key-direction \" 1\": only '1' and '0' are supported",
       {}},
      {[](ClientConfig& c) {
         // Neither text is a usable key, yet the error is about the pair, because exclusivity is
         // checked before any key is decoded.
         c.TLSAuth = "x";
         c.TLSCrypt = "y";
       },
       "openvpn tls-auth and tls-crypt are mutually exclusive",
       {}},
      {[](ClientConfig& c) {
         // TLSCrypt stays blank here, so the earlier check on tls-auth with tls-crypt passes and
         // the v2 check is the one that answers.
         c.TLSCryptV2 = "x";
         c.TLSAuth = "y";
       },
       "openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt",
       {}},
      {[](ClientConfig& c) { c.CA = "  "; }, "openvpn config requires inline <ca> block", {}},
      {[](ClientConfig& c) { c.CA = "plain"; }, "inline <ca> block is not PEM", {}},
      {[](ClientConfig& c) { c.Cert = kPEM; },
       "openvpn cert and key must both be set when using client certificate auth",
       {}},
      {[](ClientConfig& c) { c.Username = " "; }, "openvpn requires either cert+key or username (auth-user-pass)", {}},
      {[](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port", {}},
      {[](ClientConfig& c) { c.PingInterval = std::chrono::seconds(-1); },
       "openvpn ping interval must be positive",
       {}},
      {[](ClientConfig& c) { c.TLSAuth = "# c\r\n" + std::string(510, 'a') + "\r\n"; },
       "parse tls-auth key: invalid static key length 255, expected 256 bytes",
       {}},
  };
  for (const auto& tc : cases) {
    auto c = Valid();
    tc.edit(c);
    // The last row gets through validation and fails in decoding: 510 hex digits make 255 bytes,
    // one short of 256, while the comment line and the CRLF endings do not count.
    auto r = c.Prepare();
    if (tc.error.empty()) {
      // ASSERT leaves the whole test on a failure, so the rows after a failing one do not run.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(tc.check(c));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), tc.error);
    }
  }
}

// Rows with a client list check that the server's order wins and that case is ignored; rows
// without one check the pushed cipher, the fallback and the configured default.
TEST(OpenVPNConfig, NegotiatesTheServersChoice) {
  struct Case {
    std::vector<std::string> client, server;
    // A want that starts with "error: " stands for a failed negotiation, so one string comparison
    // covers both outcomes.
    std::string pushed, fallback, want;
  };
  const Case cases[] = {
      {{"AES-256-GCM", "AES-128-GCM"}, {"AES-128-GCM", "AES-256-GCM"}, "", "", "AES-128-GCM"},
      {{"aes-256-gcm"}, {}, "AES-256-GCM", "", "AES-256-GCM"},
      {{"aes-256-gcm"},
       {},
       "AES-128-CBC",
       "",
       "error: no common data cipher between client [aes-256-gcm] and server [AES-128-CBC]"},
      {{}, {}, "aes-256-gcm", "", "AES-256-GCM"},
      {{}, {}, "BF-CBC", "", "error: server pushed unsupported cipher \"BF-CBC\""},
      {{}, {}, "AES-256-GCM", "chacha20-poly1305", "CHACHA20-POLY1305"},
      {{}, {}, "", "", "AES-128-GCM"},
  };
  for (const auto& tc : cases) {
    auto c = Valid();
    // Prepare has to run first because it fills the empty Cipher with AES-128-GCM, the answer the
    // last row expects when the server offers nothing.
    ASSERT_TRUE(c.Prepare());
    // The client list may be set after Prepare and in lower case, since NegotiateCipher normalises
    // each entry as it compares. The error text still prints the list as it was written.
    c.DataCiphers = tc.client;
    c.FallbackCipher = tc.fallback;
    auto r = c.NegotiateCipher(tc.server, tc.pushed);
    EXPECT_EQ(r ? *r : "error: " + r.error().Message(), tc.want);
  }
}

// RemoteAddress reads only the host and port, so no Prepare is needed here.
TEST(OpenVPNConfig, RemoteAddressBracketsIPv6) {
  ClientConfig c;
  c.RemoteHost = "2001:db8::1";
  c.RemotePort = 443;
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:443");
  c.RemoteHost = "192.0.2.1";
  EXPECT_EQ(c.RemoteAddress(), "192.0.2.1:443");
}

}  // namespace
}  // namespace zelk::transport::openvpn
