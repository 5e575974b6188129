// TLSMirror's readers of what a peer sends; the first byte picks the reader. 0: the enrollment
// request and response decoders and the value skipper (a decoded request encodes and decodes
// to the same fields); 1: the first-record and hello readers (a complete record is framed as
// announced); 2: a byte stream through a mirror with no hidden connection (the far side gets a
// prefix of it, unchanged); 3: a TLSMirror session whose hidden records are sealed from a
// script under the randoms of the input, read by a server's hidden connection with padding
// and watermarking as the flags say (the reader gets exactly what the records announce, and
// the carrier server gets the hello and nothing of them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fuzz/check.h"
#include "kernel/common/net/notify/notify.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/tlsmirror/enrollment.h"
#include "kernel/transport/tlsmirror/labels.h"
#include "kernel/transport/tlsmirror/server.h"

namespace mir = zelk::tlsmirror;
using zelk::Result;
using zelk::netio::Task;

namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Reads the chunks it is given, waits while it has none, then ends when finished; written
// bytes are kept.
class FeedConn final : public zelk::netio::Conn {
 public:
  void Push(std::string chunk) {
    if (!chunk.empty()) chunks_.push_back(std::move(chunk));
    Wake();
  }
  void Finish() {
    finished_ = true;
    Wake();
  }
  std::string written;

  Task<Result<size_t>> Read(std::span<std::byte> p) override {
    while (chunks_.empty() && !finished_ && !closed_) {
      auto s = more_;
      (void)co_await s->Wait();
    }
    if (closed_) co_return zelk::Fail(zelk::ErrNetClosing());
    if (chunks_.empty()) co_return zelk::Fail(zelk::ErrEOF());
    auto& c = chunks_.front();
    const size_t n = std::min(p.size(), c.size());
    std::memcpy(p.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    if (closed_) co_return zelk::Fail(zelk::ErrNetClosing());
    written.append(reinterpret_cast<const char*>(p.data()), p.size());
    co_return p.size();
  }
  Result<void> Close() override {
    closed_ = true;
    Wake();
    return {};
  }
  zelk::netio::Addr LocalAddr() const override { return {}; }
  zelk::netio::Addr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(zelk::TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(zelk::TimePoint) override { return {}; }

 private:
  void Wake() {
    auto s = std::exchange(more_, zelk::notify::Signal::Make());
    s->Close();
  }
  std::deque<std::string> chunks_;
  bool finished_ = false, closed_ = false;
  std::shared_ptr<zelk::notify::Signal> more_ = zelk::notify::Signal::Make();
};

Task<void> Yield() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

// Uneven chunks, so that records arrive split across reads.
void PushCut(FeedConn& c, const std::string& bytes) {
  for (size_t at = 0, n = 1; at < bytes.size(); at += n, n = n * 5 % 211 + 1) c.Push(bytes.substr(at, n));
}

std::string Record(uint8_t type, const std::string& fragment) {
  std::string r = {char(type), 3, 3, char(fragment.size() >> 8), char(fragment.size())};
  return r + fragment;
}

void Decoders(std::string_view in) {
  if (auto req = mir::unmarshalEnrollmentConfirmationReq(in)) {
    auto again = mir::unmarshalEnrollmentConfirmationReq(mir::marshalEnrollmentConfirmationReq(*req));
    ZELK_FUZZ_CHECK(again, "a re-encoded request does not decode");
    ZELK_FUZZ_CHECK(again->serverIdentifier == req->serverIdentifier && again->clientRandom == req->clientRandom &&
                        again->serverRandom == req->serverRandom && again->field4 == req->field4 &&
                        again->field5 == req->field5,
                    "a re-encoded request changed");
  }
  (void)mir::unmarshalEnrollmentConfirmationResp(in);
  if (in.size() >= 2) {
    auto n = mir::skipProtoValue(in.substr(1), uint8_t(in[0]) >> 3, uint8_t(in[0]) & 7);
    if (n) ZELK_FUZZ_CHECK(*n <= in.size() - 1, "a value longer than its input");
  }
}

void Hellos(std::span<const uint8_t> in) {
  auto first = mir::peekFirstHandshakeRecord(in);
  if (first && *first == mir::FirstRecord::kComplete) {
    mir::record r = mir::FirstRecordOf(in);
    ZELK_FUZZ_CHECK(r.fragment().size() + mir::kRecordHeaderLen <= in.size(), "a record longer than its input");
    ZELK_FUZZ_CHECK(r.fragment().size() == size_t(in[3] << 8 | in[4]), "a record of another length");
    (void)mir::ClientHelloRandom(r.fragment());
    (void)mir::ParseServerHello(r.fragment());
  }
  if (in.size() > 5) {
    (void)mir::ClientHelloRandom(in.subspan(5));
    (void)mir::ParseServerHello(in.subspan(5));
  }
}

void Relay(const std::string& c2s, const std::string& s2c) {
  auto client = std::make_shared<FeedConn>(), server = std::make_shared<FeedConn>();
  zelk::testing::RunTask([&]() -> Task<void> {
    auto m = mir::mirrorConn::New(zelk::Context::Background(), client, server, nullptr, nullptr, {});
    m->start(co_await boost::asio::this_coro::executor);
    PushCut(*client, c2s);
    PushCut(*server, s2c);
    client->Finish();
    (void)co_await m->Done()->Wait();
  });
  ZELK_FUZZ_CHECK(c2s.compare(0, server->written.size(), server->written) == 0 && server->written.size() <= c2s.size(),
                  "the server side got other bytes");
  ZELK_FUZZ_CHECK(s2c.compare(0, client->written.size(), client->written) == 0 && client->written.size() <= s2c.size(),
                  "the client side got other bytes");
}

std::string HelloOf(uint8_t type, std::span<const uint8_t> random) {
  std::string m = {char(type), 0, 0, 70, 3, 3};
  m.append(reinterpret_cast<const char*>(random.data()), 32);
  m.push_back(0);             // session id
  m.append({char(0x13), 1});  // TLS_AES_128_GCM_SHA256
  m.resize(74, 0);
  return Record(22, m);
}

// What the server's reader is to get from one plaintext.
std::string Delivered(const std::string& plain, bool padded) {
  if (!padded) return plain;
  if (plain.size() < 4) return {};
  const auto* t = reinterpret_cast<const uint8_t*>(plain.data() + plain.size() - 4);
  const uint64_t n = uint64_t(t[0]) << 24 | uint64_t(t[1]) << 16 | uint64_t(t[2]) << 8 | t[3];
  if (n > plain.size() - 4) return {};
  return plain.substr(0, n);
}

void Session(std::span<const uint8_t> in) {
  if (in.size() < 65) return;
  const bool padded = in[0] & 1, watermarked = in[0] & 2;
  mir::Random cr, sr;
  std::memcpy(cr.data(), in.data() + 1, 32);
  std::memcpy(sr.data(), in.data() + 33, 32);
  auto script = in.subspan(65);

  mir::Config config;
  config.PrimaryKey = kKey;
  config.TransportLayerPadding.Enabled = padded;
  config.SequenceWatermarkingEnabled = watermarked;
  auto key = mir::DecodePrimaryKey(kKey);
  auto k = mir::deriveEncryptionKey(*key, mir::kClientToServer, cr, sr);
  auto sealer = mir::encryptor::New(k->key, k->mask);
  ZELK_FUZZ_CHECK(sealer, "no sealer");
  auto mark = mir::newSequenceWatermark(*key, mir::kClientToServer, cr, sr);

  // The script: a length byte (times 61, so records reach full size) and that many bytes.
  std::string records, expected;
  bool first = true;
  for (size_t at = 0; at < script.size();) {
    const size_t n = std::min<size_t>(size_t(script[at]) * 61, mir::kMaxFragment - mir::kTagSize);
    ++at;
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; ++i) plain[i] = char(at + i < script.size() ? script[at + i] : uint8_t(i));
    at += std::min(n, script.size() - at);
    std::string fragment(n + mir::kTagSize, '\0');
    (*sealer)->Seal(mir::ByteView(reinterpret_cast<const uint8_t*>(plain.data()), n),
                    reinterpret_cast<uint8_t*>(fragment.data()));
    // After the first hidden record the client's writer masks the tail of every record.
    if (watermarked && !first && fragment.size() >= 16) {
      (*mark)->XOR(std::span(reinterpret_cast<uint8_t*>(fragment.data()) + fragment.size() - 16, 16));
    }
    first = false;
    records += Record(23, fragment);
    expected += Delivered(plain, padded);
  }

  auto client = std::make_shared<FeedConn>(), server = std::make_shared<FeedConn>();
  std::string got;
  zelk::testing::RunTask([&]() -> Task<void> {
    auto served = co_await mir::serveConn(
        zelk::Context::Background(), client, server, [](std::shared_ptr<mir::Conn>) {}, config);
    ZELK_FUZZ_CHECK(served, "the server does not start");
    auto reading = zelk::notify::Signal::Make();
    boost::asio::co_spawn(
        co_await boost::asio::this_coro::executor,
        [](std::shared_ptr<mir::Conn> c, std::string* out, std::shared_ptr<zelk::notify::Signal> done) -> Task<void> {
          std::vector<std::byte> buf(7000);
          for (;;) {
            auto n = co_await c->Read(buf);
            if (!n) break;
            out->append(reinterpret_cast<const char*>(buf.data()), *n);
          }
          done->Close();
        }(served->conn, &got, reading),
        boost::asio::detached);
    client->Push(HelloOf(1, cr));
    server->Push(HelloOf(2, sr));
    while (!served->mirror->handshakeRandom()) co_await Yield();
    PushCut(*client, records);
    client->Finish();
    (void)co_await reading->Wait();
    (void)served->conn->Close();
    served->mirror->Close();
  });
  ZELK_FUZZ_CHECK(got == expected, "the hidden reader got other bytes than the records announce");
  ZELK_FUZZ_CHECK(server->written == HelloOf(1, cr), "hidden records reached the carrier server");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto bytes = std::span(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      Decoders(rest);
      break;
    case 1:
      Hellos(bytes);
      break;
    case 2: {
      // The second byte splits the rest between the two directions.
      if (rest.empty()) break;
      const size_t cut = std::min<size_t>(rest.size() - 1, size_t(uint8_t(rest[0])) * rest.size() / 256);
      Relay(rest.substr(1, cut), rest.substr(1 + cut));
      break;
    }
    default:
      Session(bytes);
      break;
  }
  return 0;
}
