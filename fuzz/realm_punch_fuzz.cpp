// What may arrive on a realm socket's punch path, over arbitrary bytes: punch packets, and
// the rendezvous' event stream with its punch events. Byte 0 picks (low bit): a datagram
// checked against a fixed attempt, or a stream cut at the positions the next bytes give.
// Checked: only a datagram of the attempt's key and nonce verifies, and it is then exactly
// what we encode for its kind; a stream yields the same events however it is cut; a punch
// event that parses has a 16-byte nonce and a 32-byte key that encode back to its text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/check.h"
#include "kernel/common/utils/hex.h"
#include "kernel/transport/hysteria2/event_stream.h"
#include "kernel/transport/hysteria2/punch.h"
#include "kernel/transport/hysteria2/realm_api.h"

namespace zelk::hysteria2 {
namespace {

void Datagram(std::span<const uint8_t> in) {
  punch::Nonce nonce{};
  punch::Key key{};
  nonce[0] = 1;
  key[0] = 2;
  auto kind = punch::Verify(in, nonce, key);
  if (auto n = punch::NonceOf(in)) ZELK_FUZZ_CHECK(punch::LooksLikePunch(in), "a nonce only of a punch packet");
  if (!kind) return;
  const auto ours = punch::Encode(*kind, nonce, key);
  ZELK_FUZZ_CHECK(std::equal(in.begin(), in.end(), ours.begin(), ours.end()), "what verifies is what we send");
}

std::vector<StreamEvent> Events(std::string_view stream, size_t cut) {
  EventStreamParser p;
  std::vector<StreamEvent> out;
  for (size_t at = 0; at < stream.size(); at += cut) {
    if (!p.Feed(stream.substr(at, cut))) break;
    StreamEvent e;
    while (p.Next(e)) out.push_back(e);
  }
  return out;
}

void Stream(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const size_t cut = 1 + in[0] % 17;
  const std::string_view stream(reinterpret_cast<const char*>(in.data() + 1), in.size() - 1);
  const auto whole = Events(stream, stream.size() + 1);
  const auto pieces = Events(stream, cut);
  ZELK_FUZZ_CHECK(whole.size() == pieces.size(), "the cuts do not change the events");
  for (size_t i = 0; i < whole.size(); ++i) {
    ZELK_FUZZ_CHECK(whole[i].name == pieces[i].name && whole[i].data == pieces[i].data, "nor what they say");
    auto punch = ParsePunchEvent(whole[i].data);
    if (!punch) continue;
    auto j = nlohmann::json::parse(whole[i].data, nullptr, false);
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    };
    ZELK_FUZZ_CHECK(lower(j["nonce"].get<std::string>()) == utils::EncodeHex(punch->nonce), "the nonce is the event's");
    ZELK_FUZZ_CHECK(lower(j["obfs"].get<std::string>()) == utils::EncodeHex(punch->key), "and so is the key");
    ZELK_FUZZ_CHECK(punch->addresses.size() == j["addresses"].size(), "as are its addresses");
  }
}

}  // namespace
}  // namespace zelk::hysteria2

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (data[0] & 1) {
    zelk::hysteria2::Stream(in);
  } else {
    zelk::hysteria2::Datagram(in);
  }
  return 0;
}
