/*
 * Drives the QUIC sniffer with protected client Initials and checks the server name it finds, when
 * it stops waiting and what it forwards. Most tests build a ClientHello, cut it by byte range into
 * CRYPTO frames with Initial, and push the packets through a Flow, whose sender wraps a
 * RecordingSender. Datagrams pass through the wrapper to that recorder, while the name comes out
 * only when DoSniff runs the callback given to WrapperSender. A test therefore sends first, then
 * calls Wait if timing matters, then Sniff. The first two tests check key derivation and packet
 * number decoding directly, without a flow.
 */
#include "kernel/component/sniffer/quic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kernel/api/tunnel.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/quic_initial.h"
#include "kernel/component/sniffer/test_fixtures.h"

namespace zelk::sniffer {
namespace {

using namespace testing;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (auto c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(QUICInitial, KeysOfRfc9001AndRfc9369) {
  const Bytes dcid = FromHex("8394c8f03e515708");
  auto v1 = DeriveClientInitial(*FindQuicVersion(1), dcid);
  ASSERT_TRUE(v1);
  EXPECT_EQ(Hex(v1->key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(Hex(v1->iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(Hex(v1->hp), "9f50449e04a0e810283a1e9933adedd2");
  // 0x6b3343cf is the number version 2 carries on the wire. The connection ID is the same as
  // above, so the different keys come from this version's salt and labels alone.
  auto v2 = DeriveClientInitial(*FindQuicVersion(0x6b3343cf), dcid);
  ASSERT_TRUE(v2);
  EXPECT_EQ(Hex(v2->key), "8b1a0bc121284290a29e0971b5cd045d");
  EXPECT_EQ(Hex(v2->iv), "91f73e2351d8fa91660e909f");
  EXPECT_EQ(Hex(v2->hp), "45b95e15235d6f45a6b19cbcb0294ba9");
  // The header protection sample of RFC 9001 appendix A.2 and its mask.
  Bytes mask = HeaderMask(v1->hp, FromHex("d1b1c98dd7689fb8ec11d242b123dc9b"));
  // Header protection uses five mask bytes: one for the first byte of the packet and up to four
  // for the packet number.
  EXPECT_EQ(Hex(std::span(reinterpret_cast<const uint8_t*>(mask.data()), 5)), "437b9aec36");
  // Draft 29 (0x1d is 29) shares its label prefix with version 1.
  EXPECT_EQ(FindQuicVersion(0xff00001d)->labelPrefix, "quic");
  EXPECT_EQ(FindQuicVersion(2), nullptr);
}

TEST(QUICInitial, PacketNumberDecoding) {
  EXPECT_EQ(DecodePacketNumber(0xa82f30ea, 0x9b32, 2), 0xa82f9b32);  // RFC 9000 appendix A.3
  // A largest of -1 stands for no packet seen yet, so the next expected number is 0.
  EXPECT_EQ(DecodePacketNumber(-1, 0, 4), 0);
  // The next expected number is 256. One byte gives candidates 256 apart, and 258 is nearer to 256
  // than 2 is.
  EXPECT_EQ(DecodePacketNumber(255, 2, 1), 258);
}

// The tunnel's side of a flow: records what reaches it.
class RecordingSender final : public api::PacketSender {
 public:
  void AddMapping(const api::Metadata&, const api::Metadata&) override {}
  void Close() override { closed = true; }
  Result<void> DoSniff(api::Metadata&) override {
    ++sniffs;
    return {};
  }
  netio::Task<void> Process(api::PacketConnPtr, api::WriteBackProxyPtr) override { co_return; }
  netio::Addr RestoreReadFrom(const netio::Addr& from) override { return from; }
  void Send(api::PacketAdapterPtr packet) override {
    std::lock_guard lock(mu);
    auto d = packet->Data();
    // The bytes are copied because the span belongs to the packet, which may be gone by the time a
    // test compares them.
    sent.emplace_back(d.begin(), d.end());
  }
  // Guards sent, as several workers can call Send at once. Tests read sent without the lock, but
  // only after the sending threads have been joined.
  std::mutex mu;
  std::vector<Bytes> sent;
  std::atomic<int> sniffs{0};
  std::atomic<bool> closed{false};
};

struct Flow {
  Flow() {
    // The sniffer is destroyed when this constructor returns while the sender lives on, so the
    // sender must not depend on it afterwards.
    QUICSniffer sniffer({});
    // The callback captures this, so a Flow must stay where it was built and must not be copied or
    // moved while its sender is in use.
    sender = sniffer.WrapperSender(inner, [this](api::Metadata& md, const std::string& host) {
      replaced.push_back(host);
      md.SniffHost = host;
    });
  }
  void Send(Bytes datagram) {
    sender->Send(
        api::NewPacketAdapter(std::make_shared<Datagram>(std::move(datagram)), std::make_shared<api::Metadata>()));
  }
  // Waits as the tunnel does; true when sniffing had ended within the time.
  bool Wait(Duration limit) {
    const TimePoint start = Clock::now();
    // The limit is not passed on: WaitSniff runs until it ends by itself and only the elapsed time
    // is compared. The cast throws if the wrapped sender is no SniffWaiter.
    zelk::testing::RunTask([this]() { return dynamic_cast<api::sniffer::SniffWaiter&>(*sender).WaitSniff(); });
    return Clock::now() - start < limit;
  }
  std::string Sniff() {
    // Fresh metadata for each call, so an empty result means that the callback set no host this
    // time.
    api::Metadata md;
    EXPECT_TRUE(sender->DoSniff(md));
    return md.SniffHost;
  }
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  api::PacketSenderPtr sender;
  std::vector<std::string> replaced;
};

// A hello of about `size` bytes whose name comes last, so every byte is needed.
Bytes BigHello(const std::string& name, size_t size) { return HandshakeHello({Padding(size - 120), ServerName(name)}); }

Bytes Initial(const InitialParams& params, const Bytes& hello, size_t from, size_t to) {
  InitialParams s = params;
  // With the default parameters the header takes 22 bytes and the tag 16, so 22 + 1162 + 16 gives
  // 1200 bytes, the least a client may use for a datagram with an Initial. Larger frames make the
  // packet grow.
  if (s.minPayload == 0) s.minPayload = 1162;
  return ProtectInitial(s, CryptoFrame(from, std::span(hello).subspan(from, to - from)));
}

TEST(QUICSniffer, HelloOverThreeDatagramsOutOfOrder) {
  for (uint32_t version : {0x00000001u, 0x6b3343cfu, 0xff00001du}) {
    SCOPED_TRACE(version);
    const Bytes hello = BigHello("quic.example", 3000);
    InitialParams params;
    params.version = version;
    Flow flow;
    Bytes d1 = Initial(params, hello, 0, 1100);
    params.packetNumber = 1;
    Bytes d2 = Initial(params, hello, 1100, 2200);
    params.packetNumber = 2;
    Bytes d3 = Initial(params, hello, 2200, hello.size());
    flow.Send(d1);
    // d3 already holds the name, which ends the 2986-byte hello, but bytes 1100 to 2199 are
    // missing until d2 arrives.
    flow.Send(d3);
    EXPECT_TRUE(flow.replaced.empty());
    flow.Send(d2);
    EXPECT_TRUE(flow.Wait(std::chrono::milliseconds(500)));
    EXPECT_EQ(flow.Sniff(), "quic.example");
    EXPECT_EQ(flow.Sniff(), "quic.example");  // applied again
    // The callback runs once per DoSniff and not when the hello completes, hence two calls here.
    EXPECT_EQ(flow.replaced.size(), 2u);
    EXPECT_EQ(flow.inner->sniffs.load(), 2);
    // Every datagram went on unchanged, in order.
    ASSERT_EQ(flow.inner->sent.size(), 3u);
    EXPECT_EQ(flow.inner->sent[0], d1);
    EXPECT_EQ(flow.inner->sent[1], d3);
    EXPECT_EQ(flow.inner->sent[2], d2);
  }
}

// Initials protected by an independent implementation (Python's cryptography package), with a
// one-byte packet number 5, for "indep.example".
TEST(QUICSniffer, InitialsFromAnotherImplementation) {
  const char* v1 =
      "cf00000001088394c8f03e5157080000406e8ff2d76c17faa5b7fb9680618cf2d7110cdb959bf4bf"
      "132d80668ee9836225ae20434042fe31ee133207ff75bc0fc5b62d881f45585cc9114c2c95828272"
      "8c6f42629c2cb8c7ba27a3a5880935d00f1aac12e763d4549707b7a7992b61b3aa1b0e95ff7a98a4"
      "7a3aaa0b73906117";
  const char* v2 =
      "d56b3343cf088394c8f03e5157080000406e66d6e103d0944863c1611e5653b2ebeda7667d1fe9ed"
      "f8ba83362921d7b84bbed56136f255efc3ab6e981fdbe1258c803a9e1e0e7a2d45a932d5453efc96"
      "4d0081f13d717bb92f575c5648cfd101bd521b05c5a939cb662d3b0ecfcefb0db4c937ac095a1715"
      "ecf3bf33ca98d0b8";
  // ProtectInitial takes its keys from DeriveClientInitial and always writes four-byte packet
  // numbers, so an error shared by both sides could go unnoticed there. These packets do not
  // depend on it.
  for (const char* hex : {v1, v2}) {
    Flow flow;
    flow.Send(FromHex(hex));
    EXPECT_EQ(flow.Sniff(), "indep.example");
  }
}

TEST(QUICSniffer, RealOpenSSLHelloInOneInitial) {
  // CRYPTO frames carry bare handshake messages, so the TLS record headers have to come off first.
  const Bytes hello = Unrecord(OpenSSLClientHello("h3.example"));
  Flow flow;
  flow.Send(Initial({}, hello, 0, hello.size()));
  EXPECT_EQ(flow.Sniff(), "h3.example");
}

// Type bits 01 mean Initial in version 2 but 0-RTT in version 1. The first packet must be passed
// over without ending the sniffing, so that the real Initial after it still counts.
TEST(QUICSniffer, VersionTwoTypeBitsAreZeroRttInVersionOne) {
  const Bytes hello = BigHello("v.example", 500);
  InitialParams params;
  params.type = 1;  // v1: 0-RTT, skipped by its Length
  Flow flow;
  flow.Send(Initial(params, hello, 0, hello.size()));
  EXPECT_TRUE(flow.replaced.empty());
  params.type = 0xff;
  flow.Send(Initial(params, hello, 0, hello.size()));
  EXPECT_EQ(flow.Sniff(), "v.example");
}

TEST(QUICSniffer, CoalescedInitialHandshakeAndPadding) {
  const Bytes hello = BigHello("co.example", 400);
  InitialParams params;
  Bytes datagram = Initial(params, hello, 0, hello.size());
  InitialParams hs;
  hs.type = 2;  // Handshake
  // The Length field of the Initial marks where this packet starts. The datagram is 1200 + 77
  // bytes long here, before the zeros are added.
  Append(datagram, ProtectInitial(hs, Bytes(40, std::byte{0x42})));
  datagram.resize(datagram.size() + 100);  // zero padding looks like a short header
  Flow flow;
  flow.Send(datagram);
  EXPECT_EQ(flow.Sniff(), "co.example");
}

TEST(QUICSniffer, ChangedConnectionIdsUseASecondKey) {
  const Bytes hello = BigHello("cid.example", 3000);
  InitialParams a, b, c;
  b.destConnID = FromHex("0102030405060708");
  c.destConnID = FromHex("a1a2a3a4");
  b.packetNumber = 1;
  c.packetNumber = 2;
  Flow flow;
  // Each packet is sealed with keys from its own connection ID, yet the CRYPTO offsets run on
  // across all three, so the pieces must be joined as one stream.
  flow.Send(Initial(a, hello, 0, 1000));
  flow.Send(Initial(b, hello, 1000, 2000));
  flow.Send(Initial(c, hello, 2000, hello.size()));  // replaces the second key
  EXPECT_EQ(flow.Sniff(), "cid.example");
}

TEST(QUICSniffer, SameRangeTwiceAndUndecryptablePacketsAreHarmless) {
  const Bytes hello = BigHello("twice.example", 2000);
  Flow flow;
  flow.Send(Initial({}, hello, 0, 1000));
  // An exact repeat, packet number included. Every packet in this test has number 0, so the good
  // one sent last must not be dropped for reusing a number.
  flow.Send(Initial({}, hello, 0, 1000));
  Bytes broken = Initial({}, hello, 1000, hello.size());
  broken[broken.size() - 1] ^= std::byte{1};  // the tag no longer verifies: skipped
  flow.Send(broken);
  EXPECT_TRUE(flow.replaced.empty());
  flow.Send(Initial({}, hello, 1000, hello.size()));
  EXPECT_EQ(flow.Sniff(), "twice.example");
}

TEST(QUICSniffer, EndsAtOnceOnWhatIsNotAClientInitialFlight) {
  InitialParams params;
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Bytes noName = HandshakeHello({Padding(10)});
  // Each datagram rules out a usable name by itself, so waiting for more would only delay the
  // dial. The CRYPTO case, for example, ends at 65000 + 1000 = 66000, past 65536.
  const Case cases[] = {
      {"dns query", FromHex("1234010000010000000000000377777706676f6f676c6503636f6d0000010001")},
      {"unknown version",
       [] {
         Bytes d = FromHex("c0000000020401020304000000");
         // Filled up to a normal Initial size, so that the version and not the length decides.
         d.resize(1200);
         return d;
       }()},
      {"crypto beyond 64 KiB", ProtectInitial(params, CryptoFrame(65000, Bytes(1000, std::byte{1})))},
      {"hello without server name", Initial(params, noName, 0, noName.size())},
      {"not a client hello", ProtectInitial(params, CryptoFrame(0, FromHex("0200002a0303")))},
      {"stream frame", ProtectInitial(params, FromHex("0800"))},
      {"truncated long header", FromHex("c000000001")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    flow.Send(c.datagram);
    EXPECT_TRUE(flow.Wait(std::chrono::milliseconds(1000)));  // no 3-second wait
    EXPECT_EQ(flow.Sniff(), "");
    EXPECT_EQ(flow.inner->sent.size(), 1u);
  }
}

TEST(QUICSniffer, IncompleteHelloWaitsThreeSeconds) {
  const Bytes hello = BigHello("slow.example", 2000);
  Flow flow;
  flow.Send(Initial({}, hello, 0, 1000));
  const TimePoint start = Clock::now();
  flow.Wait(std::chrono::seconds(10));
  // The start is read only after Send, so 2900 ms instead of 3000 leaves room for a deadline that
  // is already running.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(2900));
  EXPECT_EQ(flow.Sniff(), "");
  flow.Send(Initial({}, hello, 1000, hello.size()));  // after the end: only forwarded
  EXPECT_EQ(flow.Sniff(), "");
  EXPECT_EQ(flow.inner->sent.size(), 2u);
}

TEST(QUICSniffer, CloseEndsSniffing) {
  Flow flow;
  flow.sender->Close();
  EXPECT_TRUE(flow.inner->closed.load());
  // No datagram was ever sent, so only Close can have released the waiter.
  EXPECT_TRUE(flow.Wait(std::chrono::milliseconds(500)));
}

TEST(QUICSniffer, SniffDataIsUnsupported) {
  QUICSniffer s({});
  auto r = s.SniffData(Bytes(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrUnsupportedSniffer());
  EXPECT_EQ(s.Protocol(), "quic");
  EXPECT_EQ(s.SupportNetwork(), api::NetWork::UDP);
}

TEST(QUICSniffer, CorruptedDatagramsNeverCrash) {
  const Bytes hello = BigHello("mut.example", 600);
  const Bytes good = Initial({}, hello, 0, hello.size());
  // These 80 bytes span the 18 header bytes before the packet number, its 4 bytes, the 16-byte
  // sample and 42 bytes of ciphertext behind it.
  for (size_t i = 0; i < 80; ++i) {
    Bytes bad = good;
    bad[i] ^= std::byte{0x5a};
    Flow flow;
    flow.Send(bad);
    // The first i bytes of the same datagram, empty in the first round. Both sends must still
    // reach the inner sender.
    flow.Send(Bytes(bad.begin(), bad.begin() + static_cast<long>(i)));
    flow.sender->Close();
    EXPECT_EQ(flow.inner->sent.size(), 2u);
  }
}

// Datagrams of one flow may be handled by several workers while the dial task waits.
TEST(QUICSniffer, ConcurrentSendsWaitAndClose) {
  const Bytes hello = BigHello("race.example", 3000);
  std::vector<Bytes> parts;
  // The 2986-byte hello gives six parts, the last one 486 bytes long, so each of the three workers
  // sends two.
  for (size_t from = 0, pn = 0; from < hello.size(); from += 500, ++pn) {
    InitialParams params;
    params.packetNumber = pn;
    parts.push_back(Initial(params, hello, from, std::min(from + 500, hello.size())));
  }
  for (int round = 0; round < 20; ++round) {
    Flow flow;
    std::vector<std::thread> workers;
    for (size_t w = 0; w < 3; ++w) {
      // w is captured by value because the loop changes it while the thread is already running.
      workers.emplace_back([&, w] {
        for (size_t i = w; i < parts.size(); i += 3) flow.Send(parts[i]);
      });
    }
    std::thread waiter([&] { flow.Wait(std::chrono::seconds(10)); });
    for (auto& t : workers) t.join();
    waiter.join();
    // All parts have been sent once the workers are joined, so the name must be found whatever the
    // interleaving was.
    EXPECT_EQ(flow.Sniff(), "race.example");
    flow.sender->Close();
    EXPECT_EQ(flow.inner->sent.size(), parts.size());
  }
}

}  // namespace
}  // namespace zelk::sniffer
