// The data channel's packet forms, counters, replay window and refusals, each direction
// checked against a channel keyed the other way round.
#include "kernel/transport/openvpn/data_channel.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <lzo/lzo1x.h>

namespace zelk::transport::openvpn {
namespace {

// Each key is filled with a different value, so swapping directions, or cipher and HMAC keys,
// would make packets fail to open. The default of 64 HMAC bytes is enough for SHA512 too.
KeyMaterial Keys(size_t L, size_t hmac = 64) {
  KeyMaterial k;
  k.SendCipherKey = Bytes(L, 1);
  k.RecvCipherKey = Bytes(L, 2);
  k.SendHMACKey = Bytes(hmac, 3);
  k.RecvHMACKey = Bytes(hmac, 4);
  return k;
}
// The braces fill KeyMaterial by position, so this depends on the order in which its fields are
// declared.
KeyMaterial Mirror(const KeyMaterial& k) { return {k.RecvCipherKey, k.RecvHMACKey, k.SendCipherKey, k.SendHMACKey}; }

TEST(OpenVPNDataChannel, RoundTripsEachCipher) {
  const Bytes payload = {0x45, 0, 0, 20, 9, 9, 9};
  for (std::string cipher :
       {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305", "AES-128-CBC", "AES-256-CBC"}) {
    SCOPED_TRACE(cipher);
    // Derives the key length from the cipher name; ChaCha20 carries no size in its name but needs
    // 32 bytes.
    const size_t L = cipher.find("256") != std::string::npos || cipher.starts_with("CHACHA") ? 32
                     : cipher.find("192") != std::string::npos                               ? 24
                                                                                             : 16;
    auto ours = *DataChannel::New(Keys(L), cipher, "SHA256", 0x010203, 2);
    auto theirs = *DataChannel::New(Mirror(Keys(L)), cipher, "SHA256", 0x010203, 2);
    auto sealed = ours->Encrypt(payload);
    ASSERT_TRUE(sealed);
    // 0x4A is the P_DATA_V2 base 0x48 with key id 2, followed by the three peer id bytes.
    EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + 4), (Bytes{0x4A, 1, 2, 3}));
    auto opened = theirs->Decrypt(*sealed);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, payload);
    // A newly sealed packet has an unused id, so the refusal must come from the flipped bit and
    // not from the replay window. The last byte is ciphertext in both packet forms.
    Bytes flipped = *ours->Encrypt(payload);
    flipped.back() ^= 1;
    EXPECT_FALSE(theirs->Decrypt(flipped));
  }
}

// The keyed states are reused from packet to packet: packets sealed by several threads at once
// open in order, each with its own payload, and a forged packet between them leaves the next
// one readable.
TEST(OpenVPNDataChannel, ReusedStatesAcrossPacketsThreadsAndForgeries) {
  for (std::string cipher : {"AES-256-GCM", "CHACHA20-POLY1305", "AES-128-CBC"}) {
    SCOPED_TRACE(cipher);
    const size_t L = cipher == "AES-128-CBC" ? 16 : 32;
    auto ours = *DataChannel::New(Keys(L), cipher, "SHA256", kNoPeerID, 0);
    auto theirs = *DataChannel::New(Mirror(Keys(L)), cipher, "SHA256", kNoPeerID, 0);
    constexpr int kThreads = 4, kEach = 150;
    // Sized before the threads start, so each thread appends only to its own inner vector and no
    // lock is needed.
    std::vector<std::vector<Bytes>> sealed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          // The payload names its thread and index, in a size that changes packet by packet.
          Bytes payload(1 + static_cast<size_t>((t * kEach + i) % 1400), static_cast<uint8_t>(i));
          payload[0] = static_cast<uint8_t>(t);
          auto p = ours->Encrypt(payload);
          // A failed Encrypt is not reported here; it shows up as a short count once the threads
          // have joined.
          if (p) sealed[t].push_back(std::move(*p));
        }
      });
    for (auto& th : threads) th.join();
    std::vector<std::pair<uint32_t, std::pair<int, int>>> byId;  // packet id -> thread, index
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_EQ(sealed[t].size(), size_t{kEach});
      for (int i = 0; i < kEach; ++i) {
        const auto& p = sealed[t][i];
        // Without a peer id the header is one byte, so the id lies in bytes 1 to 4. CBC packets
        // get 0 as a placeholder.
        const uint32_t id =
            cipher == "AES-128-CBC" ? 0 : uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
        byId.push_back({id, {t, i}});
      }
    }
    // CBC hides its packet id; its packets open in any order within the window, so keep theirs.
    if (cipher != "AES-128-CBC") std::sort(byId.begin(), byId.end());
    size_t opened = 0;
    for (size_t k = 0; k < byId.size(); ++k) {
      const auto [t, i] = byId[k].second;
      Bytes p = sealed[t][i];
      // Forges a copy at k = 5, 42, 79 and so on, then opens the genuine packet with the same id.
      // That succeeds only if the forgery neither marked the id as seen nor spoiled the reused
      // state.
      if (k % 37 == 5) {
        Bytes forged = p;
        forged[forged.size() / 2] ^= 0x40;
        EXPECT_FALSE(theirs->Decrypt(forged));
      }
      auto plain = theirs->Decrypt(p);
      // CBC packets are opened thread by thread, so a later thread's low ids may already lie
      // behind the window; only that refusal is tolerated.
      if (cipher == "AES-128-CBC" && !plain && plain.error().Message().starts_with("openvpn replayed")) continue;
      ASSERT_TRUE(plain) << k << ": " << plain.error().Message();
      ASSERT_EQ(plain->size(), 1 + static_cast<size_t>((t * kEach + i) % 1400));
      EXPECT_EQ((*plain)[0], t);
      // The very first payload is a single byte, which the thread number has overwritten, so there
      // the last byte is t and not i.
      EXPECT_EQ(plain->back(), plain->size() == 1 ? t : i);
      ++opened;
    }
    if (cipher != "AES-128-CBC")
      EXPECT_EQ(opened, byId.size());
    else
      EXPECT_GE(opened, size_t{kEach});  // at least the first thread's, all in order
  }
}

TEST(OpenVPNDataChannel, HeadersCountersAndRefusals) {
  // Key id 9 is masked to 1, which gives the first byte 0x30 | 1 = 0x31.
  auto v1 = *DataChannel::New(Keys(16), "AES-128-GCM", "SHA256", kNoPeerID, 9);
  auto first = *v1->Encrypt(Bytes{1});
  EXPECT_EQ(first[0], 0x31);
  EXPECT_EQ(Bytes(first.begin() + 1, first.begin() + 5), (Bytes{0, 0, 0, 1}));
  v1->SetSendPacketID(0xFF000000);
  EXPECT_EQ(v1->Encrypt(Bytes{1}).error().Message(), "openvpn data packet id reached rekey threshold");

  auto peer = *DataChannel::New(Mirror(Keys(16)), "AES-128-GCM", "SHA256", kNoPeerID, 1);
  // These 21 bytes hold header, id and tag but no ciphertext, one byte under the minimum.
  Bytes tooShort(1 + 20, 0);
  tooShort[0] = 0x31;
  EXPECT_EQ(peer->Decrypt(tooShort).error().Message(), "openvpn data packet too short");
  Bytes v2 = {0x49, 0, 0};
  EXPECT_EQ(peer->Decrypt(v2).error().Message(), "openvpn P_DATA_V2 packet missing peer id");
  // 0x20 >> 3 is opcode 4, a control packet.
  Bytes control = {0x20, 0};
  EXPECT_EQ(peer->Decrypt(control).error().Message(), "not an openvpn data packet: P_CONTROL_V1");

  // SHA512 needs 64 key bytes and gets 20; the AEAD case below gets 7 where the implicit IV needs
  // 8.
  EXPECT_EQ(DataChannel::New(Keys(16, 20), "AES-128-CBC", "SHA512", kNoPeerID, 0).error().Message(),
            "openvpn HMAC keys are too short");
  EXPECT_EQ(DataChannel::New(Keys(16, 7), "AES-128-GCM", "SHA256", kNoPeerID, 0).error().Message(),
            "openvpn implicit IV keys are too short");
}

TEST(OpenVPNDataChannel, ReplayWindow) {
  auto ours = *DataChannel::New(Keys(16), "AES-128-GCM", "SHA256", kNoPeerID, 0);
  auto theirs = *DataChannel::New(Mirror(Keys(16)), "AES-128-GCM", "SHA256", kNoPeerID, 0);
  std::vector<Bytes> sent;
  for (int i = 0; i < 100; ++i) sent.push_back(*ours->Encrypt(Bytes{static_cast<uint8_t>(i)}));
  // Opens a copy, because Decrypt may overwrite its input and some ids are opened twice. Ids start
  // at 1, hence the index id - 1.
  auto open = [&](uint32_t id) {
    Bytes p = sent[id - 1];
    return theirs->Decrypt(p);
  };
  EXPECT_TRUE(open(10));
  EXPECT_TRUE(open(12));
  EXPECT_TRUE(open(11));
  EXPECT_EQ(open(11).error().Message(), "openvpn replayed data packet id 11");
  // The jump from 12 to 100 is 88 ids, so the window restarts. Id 37 is then 63 behind and takes
  // the last bit, while 36 is 64 behind and is refused although it was never opened.
  EXPECT_TRUE(open(100));
  EXPECT_TRUE(open(37));
  EXPECT_EQ(open(36).error().Message(), "openvpn replayed data packet id 36");
}

TEST(OpenVPNDataChannel, CBCPaddingAndHMAC) {
  auto ours = *DataChannel::New(Keys(16), "AES-128-CBC", "SHA1", kNoPeerID, 0);
  auto theirs = *DataChannel::New(Mirror(Keys(16)), "AES-128-CBC", "SHA1", kNoPeerID, 0);
  EXPECT_EQ(ours->Encrypt(Bytes(12, 7))->size(), 1u + 20 + 16 + 32);  // 12 + 4 gets a whole block
  // 11 bytes and the id make 15, so one padding byte completes a single block after header, SHA1
  // tag and IV.
  EXPECT_EQ(ours->Encrypt(Bytes(11, 7))->size(), 1u + 20 + 16 + 16);
  Bytes p = *ours->Encrypt(Bytes(5, 7));
  // Byte 3 lies in the HMAC, which fills bytes 1 to 20, so the ciphertext is intact and only the
  // tag comparison can fail.
  p[3] ^= 1;
  EXPECT_EQ(theirs->Decrypt(p).error().Message(), "openvpn CBC data packet HMAC authentication failed");
}

TEST(OpenVPNDataChannel, LZOFraming) {
  EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0xFA}), Bytes{});
  EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0x66}), Bytes{});
  EXPECT_EQ(*lzo1xDecompressSafe(Bytes{0xFA, 0x45, 1}), (Bytes{0x45, 1}));
  EXPECT_EQ(lzo1xDecompressSafe(Bytes{0x00, 1}).error().Message(), "lzo decompression failed");
  // A packet compressed by the library comes back whole; a stream cut short is refused.
  Bytes packet(1400);
  // A pattern repeating every 7 bytes compresses well, so the stream contains back-references and
  // not just literals. The 1400 bytes fit the first 2048-byte output buffer.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i % 7);
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  // LZO can enlarge data it cannot compress, by up to size / 16 + 64 + 3 bytes; the extra 1 is for
  // the framing byte.
  Bytes work(LZO1X_1_MEM_COMPRESS), packed(packet.size() + packet.size() / 16 + 64 + 3 + 1);
  lzo_uint n = packed.size() - 1;
  ASSERT_EQ(lzo1x_1_compress(packet.data(), packet.size(), packed.data() + 1, &n, work.data()), LZO_E_OK);
  packed[0] = 0x66;
  packed.resize(n + 1);
  EXPECT_EQ(*lzo1xDecompressSafe(packed), packet);
  // The framing byte survives the cut, so the refusal comes from the LZO decoder.
  packed.resize(packed.size() / 2);
  EXPECT_EQ(lzo1xDecompressSafe(packed).error().Message(), "lzo decompression failed");
}

}  // namespace
}  // namespace zelk::transport::openvpn
