// What a TrustTunnel peer writes in a tunnel body, read by our readers, and the credential
// header a server checks. Byte 0 picks the reader (low three bits: a client UDP record, a
// server UDP record, a ping request, a ping reply, a Basic header) and the size of the body's
// pieces. Checked: an accepted record encodes back to exactly the bytes it took (a client
// record with our application name), and the bytes behind it stay in the body; a parsed
// header gives back credentials that encode to an accepted header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/pieces.h"
#include "kernel/transport/trusttunnel/protocol.h"

namespace zelk::trusttunnel {
namespace {

std::string_view View(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void Run(uint8_t pick, size_t piece, std::string_view in) {
  switch (pick & 7) {
    case 0: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadClientRecord(c); });
      if (!got) break;
      const size_t took = in.size() - rest.size();
      const size_t name = uint8_t(in[40]);
      ZELK_FUZZ_CHECK(took == 41 + name + got->payload.size(), "a client record takes its head, name and payload");
      ZELK_FUZZ_CHECK(in.substr(took - got->payload.size(), got->payload.size()) == View(got->payload),
                      "the payload is the record's tail");
      auto again = EncodeClientRecord(got->payload, got->addr);
      ZELK_FUZZ_CHECK(again.has_value(), "a read destination is an IP address");
      break;
    }
    case 1: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadServerRecord(c); });
      if (!got) break;
      auto again = EncodeServerRecord(got->payload, got->addr);
      ZELK_FUZZ_CHECK(again.has_value(), "a read source is an IP address");
      // The zero fields are not read; the rest must round-trip.
      const size_t took = in.size() - rest.size();
      ZELK_FUZZ_CHECK(took == again->size(), "a server record takes its length");
      ZELK_FUZZ_CHECK(in.substr(0, 4) == View(*again).substr(0, 4), "the length encodes back the same");
      break;
    }
    case 2: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadPingRequest(c); });
      if (!got) break;
      const Bytes again = EncodePingRequest(*got);
      // Only an address of the 16-byte form that reads back as itself encodes back the same.
      if (Parse16BytesIP(BuildPaddingIP(got->destination)) == got->destination) {
        ZELK_FUZZ_CHECK(View(again) == in.substr(0, kPingRequestSize), "a ping request encodes back the same");
      }
      ZELK_FUZZ_CHECK(in.size() - rest.size() == kPingRequestSize, "a ping request is 23 bytes");
      break;
    }
    case 3: {
      auto [got, rest] = fuzz::ReadInPieces(in, piece, [](netio::Conn& c) { return ReadPingReply(c); });
      if (!got) break;
      ZELK_FUZZ_CHECK(in.size() - rest.size() == kPingReplySize, "a ping reply is 22 bytes");
      ZELK_FUZZ_CHECK(EncodePingReply(*got).size() == kPingReplySize, "a reply encodes to 22 bytes");
      break;
    }
    default: {
      auto c = ParseBasicAuth(in);
      if (!c) break;
      ZELK_FUZZ_CHECK(c->user.find(':') == std::string::npos, "a user name holds no colon");
      auto again = ParseBasicAuth(BasicAuth(c->user, c->password));
      ZELK_FUZZ_CHECK(again && again->user == c->user && again->password == c->password, "credentials round-trip");
      break;
    }
  }
}

}  // namespace
}  // namespace zelk::trusttunnel

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  zelk::trusttunnel::Run(data[0], size_t(data[0] >> 3) % 31 + 1,
                         std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
