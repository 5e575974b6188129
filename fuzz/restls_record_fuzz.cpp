// What a Restls peer sends, and the record script text. The first byte picks the reader, the
// rest is the input. 0: a record script, parsed (and, when it parses, printed back and parsed
// again, then walked by a shaper); 1: raw bytes to a client's data reader; 2: a genuine
// server stream (the input is its payload, the second byte a cipher suite and a byte to flip)
// read by a client; 3: one record opened in place; 4: a ClientHello message checked for the
// proof, then sealed and checked again; 5: a whole server handshake with a proven ClientHello
// followed by the input's client records, against a site that answers with the input's other
// half. Checked: a parsed script stays in its bounds and survives printing, shaped lengths lie
// within their step, readers never hand up more than came in, a genuine stream reads back
// exactly and a flipped one only as a prefix of it, a sealed hello proves only its own
// password, and no client gets through without records sealed under the password's keys.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/restls/conn.h"
#include "kernel/transport/restls/keys.h"
#include "kernel/transport/restls/script.h"
#include "kernel/transport/restls/server.h"
#include "kernel/transport/shadowtls/record.h"

namespace rl = zelk::restls;
using zelk::net::testconn::ScriptConn;

namespace {

constexpr const char* kPassword = "hunter2";
constexpr uint16_t kSuites[] = {0x1301, 0x1302, 0x1303, 0xc02f, 0xc030, 0xcca8, 0xcca9};

std::shared_ptr<ScriptConn> Peer(const std::string& bytes) {
  // Cut into uneven chunks so that readers see records split across reads.
  std::deque<std::string> chunks;
  for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 7 % 251 + 1) chunks.push_back(bytes.substr(at, n));
  return std::make_shared<ScriptConn>(chunks);
}

std::shared_ptr<const rl::TrafficKeys> Keys(uint16_t suite) {
  std::vector<uint8_t> clientRandom(32, 0x11), serverRandom(32, 0x22);
  return rl::DeriveTrafficKeys(kPassword, clientRandom, serverRandom, suite).value();
}

// Everything the reader hands up until it fails.
std::string Drain(zelk::netio::Conn& reader) {
  return zelk::testing::RunTask([&]() -> zelk::netio::Task<std::string> {
    std::string got;
    std::vector<std::byte> buf(1000);
    for (;;) {
      auto n = co_await reader.Read(buf);
      if (!n) co_return got;
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
  });
}

void Script(const std::string& text) {
  auto script = rl::ParseScript(text);
  if (!script) {
    ZELK_FUZZ_CHECK(script.error().Message().rfind("restls script: ", 0) == 0, "a script error without its prefix");
    return;
  }
  const auto& steps = (*script)->steps;
  ZELK_FUZZ_CHECK(!steps.empty() && steps.size() <= rl::kMaxScriptSteps, "a script of too many or no steps");
  std::string printed;
  size_t records = 0;
  for (const auto& s : steps) {
    ZELK_FUZZ_CHECK(s.length >= rl::kMinScriptLength && s.length + s.spread <= rl::kMaxScriptLength,
                    "a step out of its bounds");
    ZELK_FUZZ_CHECK(s.count >= 1 && s.count <= rl::kMaxScriptCount, "a count out of its bounds");
    if (!printed.empty()) printed += ",";
    printed += std::to_string(s.length) + "~" + std::to_string(s.spread) + "*" + std::to_string(s.count);
    records += s.count;
  }
  auto again = rl::ParseScript(printed);
  ZELK_FUZZ_CHECK(again && (*again)->steps == steps, "a printed script parses differently");
  rl::RecordShaper shaper(*script);
  size_t step = 0, used = 0;
  for (size_t i = 0; i < records; ++i) {
    const size_t n = shaper.Next();
    ZELK_FUZZ_CHECK(n >= steps[step].length && n <= steps[step].length + steps[step].spread,
                    "a shaped length outside its step");
    if (++used == steps[step].count) ++step, used = 0;
  }
  ZELK_FUZZ_CHECK(shaper.Next() == 0, "the shaper outlived its script");
}

// The server's stream for `payload`: its opening record, then the payload in shaped records.
std::string ServerStream(std::shared_ptr<const rl::TrafficKeys> keys, const std::string& payload) {
  auto out = std::make_shared<ScriptConn>();
  auto reader = rl::NewRecordCipher(*keys, true, false).value();
  auto server =
      rl::Restls::Server(out, keys, {rl::ParseScript("70~30,300*2").value(), 100}, std::move(reader), {}).value();
  const bool wrote = zelk::testing::RunTask([&]() -> zelk::netio::Task<bool> {
    if (!co_await server->WriteOpening()) co_return false;
    for (size_t at = 0; at < payload.size(); at += 5000) {
      auto piece = std::string_view(payload).substr(at, 5000);
      if (!co_await server->Write(std::as_bytes(std::span(piece)))) co_return false;
    }
    co_return true;
  });
  ZELK_FUZZ_CHECK(wrote, "a server cannot write to a stream that takes everything");
  return out->written;
}

void Genuine(const std::string& input) {
  if (input.size() < 3) return;
  const uint16_t suite = kSuites[uint8_t(input[0]) % std::size(kSuites)];
  const uint8_t flip = uint8_t(input[1]);
  const std::string payload = input.substr(2);
  auto keys = Keys(suite);
  std::string stream = ServerStream(keys, payload);
  // flip 0 leaves the stream whole; any other flips one bit of the byte it points at.
  const bool flipped = flip != 0 && !stream.empty();
  if (flipped) stream[(size_t(flip) * 131) % stream.size()] ^= char(1 << (flip % 8));
  auto client = rl::Restls::Client(Peer(stream), keys, {rl::ParseScript("").value(), 0}).value();
  const std::string got = Drain(*client);
  if (!flipped) {
    ZELK_FUZZ_CHECK(got == payload, "a genuine stream read back differently");
  } else {
    ZELK_FUZZ_CHECK(payload.compare(0, got.size(), got) == 0, "a flipped stream handed up other bytes");
  }
}

void OneRecord(const std::string& input) {
  if (input.empty()) return;
  const uint16_t suite = kSuites[uint8_t(input[0]) % std::size(kSuites)];
  auto keys = Keys(suite);
  auto cipher = rl::NewRecordCipher(*keys, false, false).value();
  std::vector<uint8_t> record(input.begin() + 1, input.end());
  auto data = rl::OpenRecord(*cipher, record, rl::ExplicitNonceLen(*keys));
  if (!data) return;
  ZELK_FUZZ_CHECK(data->data() >= record.data() && data->data() + data->size() <= record.data() + record.size(),
                  "opened data outside the record");
  ZELK_FUZZ_CHECK(data->size() <= rl::kMaxInnerLen, "opened data longer than a record holds");
}

void Hello(const std::string& input) {
  std::vector<uint8_t> message(input.begin(), input.end());
  (void)rl::ClientHelloProven(message, kPassword);
  (void)rl::HelloRandom(message);
  // A ClientHello: type 1, length, version, random, then the session ID's length byte and the ID.
  if (message.size() < 4 + 2 + 32 + 1 + rl::kSessionIDLen || message[0] != 1 || message[38] != rl::kSessionIDLen)
    return;
  auto sealed = rl::SealClientHello(kPassword)(message, std::span(message).subspan(39, rl::kSessionIDLen));
  ZELK_FUZZ_CHECK(sealed.has_value(), "sealing a hello with a session ID fails");
  ZELK_FUZZ_CHECK(rl::ClientHelloProven(message, kPassword), "a sealed hello does not prove its password");
  ZELK_FUZZ_CHECK(!rl::ClientHelloProven(message, "hunter3"), "a sealed hello proves another password");
}

// A TLS 1.3-shaped ClientHello record whose session ID carries the proof.
std::string ProvenHelloRecord() {
  std::vector<uint8_t> body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x5a);  // random
  body.push_back(rl::kSessionIDLen);
  body.insert(body.end(), rl::kSessionIDLen, 0);
  for (uint8_t b : {0x00, 0x02, 0x13, 0x01, 0x01, 0x00, 0x00, 0x00}) body.push_back(b);  // suites, compression, no exts
  std::vector<uint8_t> message = {0x01, 0x00, uint8_t(body.size() >> 8), uint8_t(body.size())};
  message.insert(message.end(), body.begin(), body.end());
  (void)rl::SealClientHello(kPassword)(message, std::span(message).subspan(39, rl::kSessionIDLen));
  auto header = zelk::shadowtls::RecordHeader(zelk::shadowtls::kHandshake, message.size());
  std::string record(header.begin(), header.end());
  record.append(message.begin(), message.end());
  return record;
}

void Handshake(const std::string& input) {
  if (input.size() < 2) return;
  const size_t cut = std::min(input.size() - 1, size_t(uint8_t(input[0])) * 8);
  const std::string siteBytes = input.substr(1, cut);
  const std::string clientBytes = input.substr(1 + cut);
  auto site = Peer(siteBytes);
  auto config = rl::NewServerConfig(
      "127.0.0.1:443", kPassword, "", 0, 0,
      [site](zelk::Context, std::string, std::string) -> zelk::netio::Task<zelk::Result<zelk::netio::ConnPtr>> {
        co_return zelk::netio::ConnPtr(site);
      });
  ZELK_FUZZ_CHECK(config.has_value(), "a valid server configuration is refused");
  auto client = Peer(ProvenHelloRecord() + clientBytes);
  auto served = zelk::testing::RunTask([&]() { return rl::Server(zelk::Context::Background(), client, *config); });
  // Only a record sealed under keys of the password and both randoms lets a client through,
  // and the input cannot seal one.
  ZELK_FUZZ_CHECK(!served, "a client got through without a sealed record");
  ZELK_FUZZ_CHECK(site->written.rfind(ProvenHelloRecord().substr(0, 5), 0) == 0 || site->written.empty(),
                  "the site was sent something other than the client's hello first");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      Script(rest);
      break;
    case 1: {
      const uint16_t suite = kSuites[rest.empty() ? 0 : uint8_t(rest[0]) % std::size(kSuites)];
      auto client = rl::Restls::Client(Peer(rest), Keys(suite), {rl::ParseScript("").value(), 0}).value();
      ZELK_FUZZ_CHECK(Drain(*client).size() <= rest.size(), "the client's reader made up bytes");
      break;
    }
    case 2:
      Genuine(rest);
      break;
    case 3:
      OneRecord(rest);
      break;
    case 4:
      Hello(rest);
      break;
    default:
      Handshake(rest);
      break;
  }
  return 0;
}
