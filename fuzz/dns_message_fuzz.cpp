// The DNS message parser over arbitrary bytes. Checked: a message that parses packs again
// (unless its decompressed form exceeds the 65,535 bytes a message may have), the packed form
// parses back to the same message and packs to the same bytes, and truncating to 512 bytes
// gives a message that fits (unless its questions alone do not).
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/check.h"
#include "kernel/dns/message/message.h"

namespace msg = zelk::dns::message;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> wire(reinterpret_cast<const std::byte*>(data), size);
  auto m = msg::Parse(wire);
  if (!m) {
    ZELK_FUZZ_CHECK(!m.error().Message().empty(), "a refused message says why");
    return 0;
  }
  auto packed = msg::Pack(*m);
  if (!packed) {
    ZELK_FUZZ_CHECK(packed.error().Message() == "dns: message longer than 65535 bytes", "a parsed message packs");
    return 0;
  }
  auto back = msg::Parse(*packed);
  ZELK_FUZZ_CHECK(back.has_value(), "a packed message parses");
  ZELK_FUZZ_CHECK(*back == *m, "pack and parse keep the message");
  auto again = msg::Pack(*back);
  ZELK_FUZZ_CHECK(again && *again == *packed, "packing is deterministic");

  msg::Msg small = *m;
  auto t = msg::Truncate(small, msg::kMinMsgSize);
  ZELK_FUZZ_CHECK(t.has_value(), "a packable message truncates");
  auto small_wire = msg::Pack(small);
  ZELK_FUZZ_CHECK(small_wire.has_value(), "a truncated message packs");
  if (small_wire->size() > msg::kMinMsgSize) {
    ZELK_FUZZ_CHECK(small.answer.empty() && small.authority.empty() && small.additional.empty(),
                    "only questions and EDNS0 may exceed the size");
  }
  return 0;
}
