// The STUN codec: a Binding request's bytes, RFC 5769's sample IPv4 response (section 2.2),
// an IPv6 XOR-MAPPED-ADDRESS, the MAPPED-ADDRESS of older servers, and what is refused.
#include <gtest/gtest.h>

#include "kernel/common/utils/hex.h"
#include "kernel/transport/hysteria2/stun.h"

namespace zelk::hysteria2::stun {
namespace {

// The decoded result is dereferenced unchecked, so the literals must be valid hex.
std::vector<uint8_t> Hex(std::string_view h) { return *utils::DecodeHex(h); }

// RFC 5769 section 2.2: SOFTWARE, XOR-MAPPED-ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY,
// FINGERPRINT.
const std::string kRfc5769IPv4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";

TEST(StunCodec, EncodesABindingRequest) {
  TransactionID id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(utils::EncodeHex(EncodeBindingRequest(id)), "000100002112a4420102030405060708090a0b0c");
  // Two random 12-byte IDs are equal only with a chance of about 1 in 2^96.
  EXPECT_NE(NewTransactionID(), NewTransactionID());
}

// The SOFTWARE value is 11 bytes long and padded to 12, so the address is found only if the walk
// rounds lengths up. The two attributes after the address are stepped over by their lengths.
TEST(StunCodec, ReadsTheRfc5769SampleResponse) {
  auto d = Hex(kRfc5769IPv4);
  ASSERT_TRUE(LooksLikeStun(d));
  auto r = ParseBindingResponse(d);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->mapped.String(), "192.0.2.1:32853");
  EXPECT_EQ(utils::EncodeHex(r->id), "b7e7a701bc34d686fa87dfae");
}

TEST(StunCodec, ReadsIPv6AndPlainMappedAddresses) {
  // XOR-MAPPED-ADDRESS of [2001:db8:1234:5678:11:2233:4455:6677]:32853 under the RFC's
  // transaction ID (section 2.3's address, unmasked with cookie and ID).
  const std::string head =
      "01010018"
      "2112a442"
      "b7e7a701bc34d686fa87dfae";
  // The body length 0x18 is 24: a 4-byte attribute head and a 20-byte value. The address starts 01
  // 13, which the cookie's 21 12 turns into 20 01; from its fifth byte on, the mask is the
  // transaction ID.
  auto v6 = ParseBindingResponse(Hex(head + "00200014"
                                            "0002a147"
                                            "0113a9faa5d3f179bc25f4b5bed2b9d9"));
  ASSERT_TRUE(v6) << v6.error().Message();
  EXPECT_EQ(v6->mapped.String(), "[2001:db8:1234:5678:11:2233:4455:6677]:32853");
  // MAPPED-ADDRESS 10.0.0.7:3478, as RFC 3489 servers answer.
  auto plain =
      ParseBindingResponse(Hex("0101000c"
                               "2112a442"
                               "b7e7a701bc34d686fa87dfae"
                               "00010008"
                               "00010d96"
                               "0a000007"));
  ASSERT_TRUE(plain) << plain.error().Message();
  // Nothing is unmasked here: 0x0d96 is 3478 as it stands.
  EXPECT_EQ(plain->mapped.String(), "10.0.0.7:3478");
}

TEST(StunCodec, RefusesWhatIsNoBindingSuccess) {
  const std::string id = "2112a442b7e7a701bc34d686fa87dfae";
  // Each case is meant to fail at one particular check, which the expected text identifies. The
  // short IPv4 value has four bytes, enough for the family and port but not the eight required;
  // the truncated attribute announces eight bytes with none left; the request carries a
  // well-formed address, so only its type refuses it.
  struct Case {
    std::string hex, error;
  } cases[] = {
      {"0101000c" + id +
           "00200008"
           "0001a147",
       "stun: not a STUN message"},  // length too long
      {"4101000c" + id +
           "00200008"
           "0001a147e112a643",
       "stun: not a STUN message"},  // QUIC's bit set
      {"01110008" + id +
           "00090004"
           "00000401",
       "stun: binding error 401"},
      {"01010000" + id, "stun: no mapped address"},
      {"01010008" + id +
           "00200004"
           "0001a147",
       "stun: bad IPv4 address attribute"},
      {"0101000c" + id +
           "00200008"
           "0003a147e112a643",
       "stun: unknown address family"},
      {"01010004" + id + "00200008", "stun: truncated attribute"},
      {"0001000c" + id +
           "00200008"
           "0001a147e112a643",
       "stun: not a binding response"},  // a request
  };
  for (const auto& c : cases) {
    auto r = ParseBindingResponse(Hex(c.hex));
    // A case that parses must end the test here, because the next line reads the error, which a
    // success does not hold. The hex in the message tells which case it was.
    ASSERT_FALSE(r) << c.hex;
    EXPECT_EQ(r.error().Message(), c.error) << c.hex;
  }
}

}  // namespace
}  // namespace zelk::hysteria2::stun
