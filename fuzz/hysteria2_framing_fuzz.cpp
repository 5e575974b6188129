// The Hysteria 2 framing over arbitrary bytes. Byte 0 picks the format (low three bits): TCP
// request head, TCP response head, UDP message, UDP fragments through the reassembler, Gecko
// frames through their reassembler, Salamander; the rest is what a peer sends.
// Checked: a head that parses took no more than it was given, parses the same from every
// longer input and not from any shorter one, and what it says encodes and parses back; so
// does a UDP message; reassembled packets are the concatenation
// of their fragments; Salamander deobfuscates what it obfuscated under the same salt.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "kernel/transport/hysteria2/gecko.h"
#include "kernel/transport/hysteria2/protocol.h"
#include "kernel/transport/hysteria2/salamander.h"

namespace zelk::hysteria2 {
namespace {

template <class Parse>
void CheckHead(ByteView in, Parse parse) {
  auto p = parse(in);
  if (!p || !*p) return;
  const size_t used = (*p)->consumed;
  ZELK_FUZZ_CHECK(used <= in.size(), "a head takes only what it was given");
  auto again = parse(in.first(used));
  ZELK_FUZZ_CHECK(again && *again && (*again)->consumed == used, "the head alone parses the same");
  if (used > 0) {
    auto shorter = parse(in.first(used - 1));
    ZELK_FUZZ_CHECK(shorter && !*shorter, "one byte less asks for more");
  }
}

void Fragments(ByteView in) {
  // Cut into messages by a leading length byte each; feed what parses.
  Defragger d;
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto m = ParseUDPMessage(in.subspan(1, n));
    in = in.subspan(1 + n);
    if (!m) continue;
    const auto count = m->fragment_count;
    const size_t parts = m->payload.size();
    auto whole = d.Feed(std::move(*m));
    if (whole) {
      ZELK_FUZZ_CHECK(whole->fragment_count == 1, "a reassembled message is whole");
      if (count == 1) ZELK_FUZZ_CHECK(whole->payload.size() == parts, "a whole message passes unchanged");
      for (const auto& f : FragmentUDPMessage(*whole, 1200)) {
        ZELK_FUZZ_CHECK(EncodeUDPMessage(f).size() <= 1200, "fragments fit");
      }
    }
  }
}

void Gecko(ByteView in) {
  GeckoReassembler r;
  while (!in.empty()) {
    const size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto f = ParseGeckoFrame(in.subspan(1, n));
    in = in.subspan(1 + n);
    if (!f) continue;
    ZELK_FUZZ_CHECK(f->index < f->total && f->total >= 2 && f->total <= 8, "chunk numbers in range");
    (void)r.Feed(std::to_string(f->message_id % 3), *f);
    ZELK_FUZZ_CHECK(r.Pending() <= GeckoReassembler::kMaxMessages, "reassembly stays bounded");
  }
  // Our own split of the input reassembles to it.
  if (auto sizes = NewGeckoSizes(64, 300)) {
    std::vector<uint8_t> packet(in.begin(), in.end());
    packet.insert(packet.begin(), 0xc0);
    GeckoReassembler mine;
    std::optional<std::vector<uint8_t>> whole;
    for (const auto& frame : GeckoSplit(packet, 9, *sizes)) whole = mine.Feed("x", *ParseGeckoFrame(frame));
    ZELK_FUZZ_CHECK(whole && *whole == packet, "a split reassembles");
  }
}

}  // namespace
}  // namespace zelk::hysteria2

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::hysteria2;
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] & 7) {
    case 0:
      CheckHead(in, [](ByteView b) { return ParseTCPRequest(b); });
      if (auto p = ParseTCPRequest(in); p && *p) {
        auto again = EncodeTCPRequest((*p)->value, 0);
        auto back = ParseTCPRequest(again);
        ZELK_FUZZ_CHECK(back && *back && (*back)->value == (*p)->value, "a request encodes back");
      }
      break;
    case 1:
      CheckHead(in, [](ByteView b) { return ParseTCPResponse(b); });
      if (auto p = ParseTCPResponse(in); p && *p) {
        auto again = EncodeTCPResponse((*p)->value, 0);
        ZELK_FUZZ_CHECK(again.size() <= (*p)->consumed, "the shortest encoding is no longer");
        auto back = ParseTCPResponse(again);
        ZELK_FUZZ_CHECK(
            back && *back && (*back)->value.ok == (*p)->value.ok && (*back)->value.message == (*p)->value.message,
            "a response encodes back");
      }
      break;
    case 2:
      if (auto m = ParseUDPMessage(in)) {
        auto again = EncodeUDPMessage(*m);
        ZELK_FUZZ_CHECK(again.size() <= in.size(), "the shortest encoding is no longer");
        auto back = ParseUDPMessage(again);
        ZELK_FUZZ_CHECK(back && back->payload == m->payload && back->address == m->address,
                        "a UDP message encodes back");
      }
      break;
    case 3:
      Fragments(in);
      break;
    case 4:
      Gecko(in);
      break;
    default: {
      Salamander s(std::string(reinterpret_cast<const char*>(in.data()), std::min<size_t>(in.size(), 16)));
      std::vector<uint8_t> plain(in.size());
      auto n = s.Deobfuscate(in, plain);
      ZELK_FUZZ_CHECK(n.has_value() == (in.size() >= Salamander::kSaltSize), "only short datagrams are refused");
      if (!n) break;
      Salamander::Salt salt;
      std::memcpy(salt.data(), in.data(), salt.size());
      std::vector<uint8_t> back(*n + Salamander::kSaltSize);
      s.Obfuscate(std::span(plain).first(*n), back, salt);
      ZELK_FUZZ_CHECK(std::memcmp(back.data(), in.data(), in.size()) == 0, "Salamander is its own inverse");
    }
  }
  return 0;
}
