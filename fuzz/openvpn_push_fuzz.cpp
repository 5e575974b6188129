// The TLS plaintext a server sends after the handshake: its key method 2 record, then control
// messages (PUSH_REPLY, AUTH_PENDING, AUTH_FAILED, RESTART...). Whatever parses keeps its
// invariants; splitting, assembling and merging take any bytes without crashing.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/transport/openvpn/key_method.h"
#include "kernel/transport/openvpn/push.h"

namespace ovpn = zelk::transport::openvpn;

// The input is offered from its first byte to the text readers, the push splitter and the record
// parser in turn, so one input need not hold a whole session.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = ovpn::parsePushReplyInner(text)) {
    ZELK_FUZZ_CHECK(r->HasPushReply, "a parsed reply says so");
    ZELK_FUZZ_CHECK(r->PeerID <= 0xFFFFFF, "a peer id has 24 bits");
    ZELK_FUZZ_CHECK(r->PushContinuation >= 0 && r->PushContinuation <= 2, "continuation is 0 to 2");
    for (const auto& p : r->Prefixes)
      ZELK_FUZZ_CHECK(p.bits >= 0 && p.bits <= (p.addr.is_v4() ? 32 : 128), "prefix length");
  }
  (void)ovpn::parseAuthPendingTimeout(text);
  (void)ovpn::controlMessageError(in);
  // The second take below starts at the bytes this one left, and both replies are merged whatever
  // `complete` says, so the merge also runs when no complete reply was found.
  auto taken = ovpn::takePushReply(in);
  ZELK_FUZZ_CHECK(taken.rest.size() <= size, "the rest is part of the input");
  if (taken.complete)
    ZELK_FUZZ_CHECK(taken.reply && taken.reply->HasPushReply, "a complete reply came from a PUSH_REPLY");
  (void)ovpn::mergePushReply(taken.reply, ovpn::takePushReply(taken.rest).reply);
  if (auto km = ovpn::ParseServerKeyMethod2RecordConsumed(in)) {
    // The second member counts the bytes the record used. It becomes the offset of subspan, which
    // is undefined past the end of the input, so the bound has to be checked first.
    ZELK_FUZZ_CHECK(km->second >= 69 && km->second <= size, "the record lies inside the input");
    (void)ovpn::takePushReply(in.subspan(km->second));
  }
  // Only one direction is asserted: a record reported complete must also parse.
  if (auto [complete, length] = ovpn::RecordComplete(in); complete) {
    ZELK_FUZZ_CHECK(length <= size, "a complete record lies inside the input");
    ZELK_FUZZ_CHECK(ovpn::ParseServerKeyMethod2RecordConsumed(in).has_value(), "a complete record parses");
  }
  return 0;
}
