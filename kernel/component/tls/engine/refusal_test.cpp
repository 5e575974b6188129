// Both state machines refuse messages out of order, malformed or cut short, with the fitting
// alert on the wire.
#include <gtest/gtest.h>

#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/client.h"
#include "kernel/component/tls/engine/server.h"
#include "kernel/component/tls/engine/test_pki.h"

namespace zelk::tls {
namespace {

using net::testconn::ScriptConn;
using zelk::testing::RunTask;

// Frames a body as a plaintext record: type, version 3.3, big-endian length, then the body. A
// two-byte alert comes out as 5 + 2 = 7 bytes, which is why both tests compare the last seven
// bytes written.
std::string RecordOf(ContentType type, const Bytes& body) {
  std::string r = {static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  r.append(body.begin(), body.end());
  return r;
}

// The leading 2 is the fatal alert level, the one both tests expect with each refusal.
std::string AlertRecord(Alert a) { return RecordOf(ContentType::kAlert, {2, static_cast<uint8_t>(a)}); }

// The retry flag changes two things together: the random that marks a HelloRetryRequest, and the
// key share, which then shrinks to a bare group number (0x0017) instead of a group with a key.
Bytes Hello(uint16_t suite, bool retry) {
  ServerHello sh;
  if (retry) sh.random = kHelloRetryRandom;
  sh.session_id.assign(32, 0);
  sh.cipher_suite = suite;
  sh.extensions.push_back({kExtSupportedVersions, {3, 4}});
  sh.extensions.push_back({kExtKeyShare, retry ? Bytes{0, 0x17} : EncodeServerKeyShare({kGroupX25519, Bytes(32, 0)})});
  return *MarshalServerHello(sh);
}

// One scripted refusal, used by both tests: `server` holds the bytes the peer under test will
// read, so in the server test it carries the client's side. An empty `alert` means the failure
// must leave no alert on the wire.
struct ClientCase {
  const char* name;
  std::deque<std::string> server;
  std::string error;
  std::optional<Alert> alert;
};

TEST(Refusals, ClientRefusesWhatComesOutOfTurn) {
  Bytes cert = *MarshalCertificate({{}, {{Bytes{1}, {}}}}, true);
  std::string sh = RecordOf(ContentType::kHandshake, Hello(kAes128GcmSha256, false));
  // Each script is built to get past the checks before the one it aims at. The oversized record,
  // for example, declares 0x5000 = 20480 bytes, above the 16640 that TLS 1.3 allows for an
  // encrypted record.
  ClientCase cases[] = {
      {"certificate first",
       {RecordOf(ContentType::kHandshake, cert)},
       "tls: unexpected handshake message of type 11 (wanted 2)",
       Alert::kUnexpectedMessage},
      {"application data first",
       {RecordOf(ContentType::kApplicationData, {1, 2, 3})},
       "tls: unexpected record during the handshake",
       Alert::kUnexpectedMessage},
      {"cut short", {sh.substr(0, sh.size() / 2)}, "unexpected EOF", std::nullopt},
      {"unoffered suite",
       {RecordOf(ContentType::kHandshake, Hello(kAes256GcmSha384, false))},
       "tls: server chose an unconfigured cipher suite",
       Alert::kIllegalParameter},
      {"two retries",
       {RecordOf(ContentType::kHandshake, Hello(kAes128GcmSha256, true)),
        RecordOf(ContentType::kHandshake, Hello(kAes128GcmSha256, true))},
       "tls: unexpected HelloRetryRequest",
       Alert::kUnexpectedMessage},
      {"oversized record",
       {std::string("\x16\x03\x03\x50\x00", 5) + std::string(0x5000, 'x')},
       "tls: oversized record received",
       Alert::kRecordOverflow},
      {"server alert", {AlertRecord(Alert::kHandshakeFailure)}, "remote error: tls: handshake_failure", std::nullopt},
      {"bad share", {sh}, "tls: key agreement failed", Alert::kIllegalParameter},
  };
  testing::TestPki pki;
  for (auto& c : cases) {
    auto cfg = pki.Config();
    // Offering a single suite is what makes the AES-256 hello in the table an unoffered one. The
    // plan is built anew for each case because the handshake consumes it.
    auto plan = StandardClientHello(*cfg, {.tls12 = false, .cipher_suites = {kAes128GcmSha256}});
    ASSERT_TRUE(plan);
    // A ServerHello has to echo the client's session id, so this must stay the same 32 bytes that
    // Hello() writes.
    plan->hello.session_id.assign(32, 0);
    auto raw = std::make_shared<ScriptConn>(c.server);
    auto r = RunTask(
        [&]() -> netio::Task<Result<std::shared_ptr<Conn>>> { co_return co_await Client(raw, cfg, std::move(*plan)); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    // The client has already sent its hello when it reads the script, so at least seven bytes are
    // there to cut.
    std::string tail = raw->written.substr(raw->written.size() - 7);
    if (c.alert) {
      EXPECT_EQ(tail, AlertRecord(*c.alert)) << c.name;
    } else {
      // The hello's last bytes are its random key share: only a whole alert header is one.
      EXPECT_NE(tail.substr(0, 5), AlertRecord(Alert::kHandshakeFailure).substr(0, 5)) << c.name;
    }
  }
}

TEST(Refusals, ServerRefusesWhatComesOutOfTurn) {
  testing::TestPki pki;
  // With only a certificate set, the default suites and groups apply and no hook or ticket takes
  // part, so each refusal comes from the handshake itself.
  auto cfg = std::make_shared<ServerConfig>();
  cfg->certificate = pki.Certificate(pki.Leaf("P-256"));
  auto plan = StandardClientHello(*pki.Config(), {.tls12 = true});
  Bytes good = *MarshalClientHello(plan->hello);
  ClientHello old = plan->hello;
  // The server looks for TLS 1.3 in supported_versions alone, so dropping that extension turns a
  // good hello into one that offers only older versions.
  std::erase_if(old.extensions, [](const Extension& e) { return e.type == kExtSupportedVersions; });
  std::string hello = RecordOf(ContentType::kHandshake, good);
  ClientCase cases[] = {
      {"finished first",
       {RecordOf(ContentType::kHandshake, *MarshalFinished({Bytes(32, 1)}))},
       "tls: expected a ClientHello",
       Alert::kUnexpectedMessage},
      {"cut short", {hello.substr(0, hello.size() - 10)}, "unexpected EOF", std::nullopt},
      {"TLS 1.2 only",
       {RecordOf(ContentType::kHandshake, *MarshalClientHello(old))},
       "tls: client offered only unsupported versions",
       Alert::kProtocolVersion},
      {"garbage hello",
       {RecordOf(ContentType::kHandshake, {1, 0, 0, 2, 3, 3})},
       "tls: malformed ClientHello",
       Alert::kDecodeError},
      // The server's flight went out; the client answers with a plaintext hello again.
      {"hello instead of finished",
       {hello, hello},
       "tls: unencrypted record after the keys changed",
       Alert::kUnexpectedMessage},
  };
  for (auto& c : cases) {
    auto raw = std::make_shared<ScriptConn>(c.server);
    auto r = RunTask([&]() -> netio::Task<Result<std::shared_ptr<Conn>>> { co_return co_await Server(raw, cfg); });
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
    if (c.alert) {
      // Unlike the client, the server may fail before it has written anything, so the length is
      // checked before the tail is cut.
      ASSERT_GE(raw->written.size(), 7u) << c.name;
      std::string tail = raw->written.substr(raw->written.size() - 7);
      // After the keys changed the alert is sealed: only its outer type shows.
      if (std::string(c.name) == "hello instead of finished") {
        // The sealed alert is 24 bytes: a 5-byte header and 0x13 = 19 bytes of body, made of 2
        // alert bytes, 1 inner type byte and a 16-byte tag.
        EXPECT_EQ(raw->written.substr(raw->written.size() - 24, 5), std::string("\x17\x03\x03\x00\x13", 5));
      } else {
        EXPECT_EQ(tail, AlertRecord(*c.alert)) << c.name;
      }
    } else {
      // The hello never arrived whole, so the server must not have answered at all.
      EXPECT_EQ(raw->written, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::tls
