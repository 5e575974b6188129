// The TLS engine's record layer with keys: the first byte picks the suite (TLS 1.3 or 1.2, GCM
// or ChaCha20-Poly1305) and whether the reader takes a bulk reader's larger buffer. The rest is read as sealed records
// from a peer (which must all be refused: the fuzzer cannot forge a tag), and as plaintext that one layer seals and
// another opens again, arriving in pieces. Checked: what was sealed opens to the same type and bytes, and the transport
// is read for exactly the records the layer did not hold whole.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/tls/engine/record.h"

namespace tls = zelk::tls;

namespace {

constexpr uint16_t kSuites[] = {tls::kAes128GcmSha256,         tls::kAes256GcmSha384,
                                tls::kChaCha20Poly1305Sha256,  tls::kEcdheRsaAes128GcmSha256,
                                tls::kEcdheRsaAes256GcmSha384, tls::kEcdheRsaChaCha20Poly1305};

std::unique_ptr<tls::RecordCipher> Cipher(const tls::SuiteInfo& s, bool encrypt) {
  tls::Bytes key(s.key_len, 0x11), iv((s.tls13 || s.chacha) ? 12 : 4, 0x22);
  return std::move(*tls::RecordCipher::New(s, key, iv, encrypt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const tls::SuiteInfo& suite = *tls::LookupSuite(kSuites[data[0] % 6]);
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Sealed records from a peer.
  auto forged = std::make_shared<zelk::net::testconn::ScriptConn>(std::deque<std::string>{rest});
  zelk::testing::RunTask([&]() -> zelk::netio::Task<void> {
    tls::RecordLayer layer(forged);
    layer.SetReadCipher(Cipher(suite, false));
    for (;;) {
      auto r = co_await layer.ReadRecord();
      if (!r) break;
      // Only a plaintext ChangeCipherSpec passes next to TLS 1.3 keys.
      ZELK_FUZZ_CHECK(suite.tls13 && r->type == tls::ContentType::kChangeCipherSpec, "a forged record opens");
    }
  });

  // Seal the bytes as records of the types their first bytes choose, then open them.
  auto sink = std::make_shared<zelk::net::testconn::ScriptConn>();
  std::vector<std::pair<tls::ContentType, std::string>> sent;
  zelk::testing::RunTask([&]() -> zelk::netio::Task<void> {
    tls::RecordLayer writer(sink);
    writer.SetWriteCipher(Cipher(suite, true));
    for (size_t at = 0; at + 2 <= rest.size();) {
      auto type =
          static_cast<uint8_t>(rest[at]) & 1 ? tls::ContentType::kApplicationData : tls::ContentType::kHandshake;
      size_t n = std::min<size_t>(static_cast<uint8_t>(rest[at + 1]) * 97 + 1, rest.size() - at - 2);
      std::string piece = rest.substr(at + 2, n);
      at += 2 + n;
      if (piece.empty()) break;
      ZELK_FUZZ_CHECK(writer.Queue(type, tls::View(piece)).has_value(), "a record seals");
      sent.emplace_back(type, piece);
    }
    ZELK_FUZZ_CHECK((co_await writer.Flush()).has_value(), "records flush");
  });
  // The records arrive in pieces that cut them anywhere; a bulk reader's layer (the first
  // byte's choice) reads them into a larger buffer.
  const bool bulk = (data[0] / 6) & 1;
  const size_t cut = bulk ? 70000 : 1000;
  std::deque<std::string> pieces;
  for (size_t at = 0; at < sink->written.size(); at += cut) pieces.push_back(sink->written.substr(at, cut));
  auto source = std::make_shared<zelk::net::testconn::ScriptConn>(std::move(pieces));
  zelk::testing::RunTask([&]() -> zelk::netio::Task<void> {
    tls::RecordLayer reader(source);
    reader.SetReadCipher(Cipher(suite, false));
    if (bulk) reader.SetReadRoom(tls::kMaxReadRoom);
    for (const auto& [type, piece] : sent) {
      std::string got;
      while (got.size() < piece.size()) {
        const bool whole = reader.WholeRecordBuffered();
        const int reads = source->reads;
        auto r = co_await reader.ReadRecord();
        ZELK_FUZZ_CHECK((source->reads == reads) == whole, "a read of the transport only for a record not held whole");
        ZELK_FUZZ_CHECK(r.has_value(), "a sealed record opens");
        ZELK_FUZZ_CHECK(r->type == type, "the record type survives");
        got.append(reinterpret_cast<const char*>(r->data.data()), r->data.size());
      }
      ZELK_FUZZ_CHECK(got == piece, "the record bytes survive");
    }
  });
  return 0;
}
