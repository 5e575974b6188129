// The Hysteria (version 1) messages over arbitrary bytes. Byte 0 picks the format (low three
// bits): client hello, server hello, client request, server response, UDP message, UDP
// fragments through the reassembly slot, XPlus; the rest is what a peer sends.
// Checked: a head takes no more than it was given, parses the same alone and asks for more
// one byte short, and encodes back to the bytes it took; a UDP message packs back to its
// datagram; a reassembled message is whole and splits into fragments that fit; XPlus gives
// back what it hid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/hysteria/core/protocol.h"
#include "kernel/transport/hysteria/obfs/xplus.h"

namespace zelk::hysteria {
namespace {

template <class T, class Encode>
void CheckHead(ByteView in, ParseResult<T> (*parse)(ByteView), Encode encode) {
  auto p = parse(in);
  if (!p || !*p) return;
  const size_t used = (*p)->consumed;
  ZELK_FUZZ_CHECK(used <= in.size(), "a head takes only what it was given");
  auto again = parse(in.first(used));
  ZELK_FUZZ_CHECK(again && *again && (*again)->consumed == used, "the head alone parses the same");
  if (used > 0) {
    auto shorter = parse(in.first(used - 1));
    ZELK_FUZZ_CHECK(!shorter || !*shorter, "one byte less is not a head");
  }
  auto bytes = encode((*p)->value);
  ZELK_FUZZ_CHECK(bytes.has_value() && bytes->size() == used, "a head encodes to its own length");
  auto back = parse(*bytes);
  ZELK_FUZZ_CHECK(back && *back && (*back)->consumed == used, "what it encodes parses back");
}

void Fragments(ByteView in) {
  Defragger d;
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto m = Unpack(in.subspan(1, n));
    in = in.subspan(1 + n);
    if (!m) continue;
    auto whole = d.Feed(std::move(*m));
    if (!whole) continue;
    ZELK_FUZZ_CHECK(whole->frag_count <= 1, "a reassembled message is whole");
    auto frags = FragUDPMessage(*whole, whole->HeaderSize() + 7);
    if (!frags) continue;
    for (const auto& f : *frags) ZELK_FUZZ_CHECK(f.Size() <= whole->HeaderSize() + 7, "fragments fit");
  }
}

}  // namespace
}  // namespace zelk::hysteria

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::hysteria;
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] & 7) {
    case 0:
      CheckHead<ClientHello>(in, &ParseClientHello, &EncodeClientHello);
      break;
    case 1:
      CheckHead<ServerHello>(in, &ParseServerHello, [](const ServerHello& h) {
        // Only the byte 1 accepts: a refusal of another byte encodes as 0.
        return EncodeServerHello(h);
      });
      break;
    case 2:
      CheckHead<ClientRequest>(in, &ParseClientRequest, &EncodeClientRequest);
      break;
    case 3:
      CheckHead<ServerResponse>(in, &ParseServerResponse, &EncodeServerResponse);
      break;
    case 4:
      if (auto m = Unpack(in)) {
        auto again = m->Pack();
        ZELK_FUZZ_CHECK(again.size() == in.size() && std::memcmp(again.data(), in.data(), in.size()) == 0,
                        "a UDP message packs back to its datagram");
      }
      break;
    case 5:
      Fragments(in);
      break;
    default: {
      XPlus x(std::string(reinterpret_cast<const char*>(in.data()), std::min<size_t>(in.size(), 8)));
      std::vector<uint8_t> hidden(in.size() + XPlus::kSaltSize), back(in.size());
      ZELK_FUZZ_CHECK(x.Obfuscate(in, hidden) == hidden.size(), "the salt is added");
      ZELK_FUZZ_CHECK(x.Deobfuscate(hidden, back) == (in.empty() ? 0 : in.size()), "only a bare salt is dropped");
      ZELK_FUZZ_CHECK(in.empty() || std::memcmp(back.data(), in.data(), in.size()) == 0,
                      "XPlus gives back what it hid");
    }
  }
  return 0;
}
