// What a CONNECT-IP peer sends. Byte 0 picks the reader (low two bits); the rest is the input.
// 0, capsule stream: what parses re-encodes to capsules that parse the same.
// 1, ADDRESS_ASSIGN, ADDRESS_REQUEST and ROUTE_ADVERTISEMENT values: what decodes re-encodes
//    to a value that decodes the same.
// 2, the stream tunnel's reader: every packet it returns is a whole IPv4 or IPv6 header at least.
// 3, a packet to forward: a prepared IPv4 packet has its TTL one lower and a valid checksum.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "kernel/common/log/log.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/masque/capsule.h"
#include "kernel/transport/masque/ipconn.h"
#include "kernel/transport/masque/packet.h"

namespace zelk::masque {
namespace {

using net::testconn::ScriptConn;

void Capsules(std::span<const uint8_t> in) {
  auto p = ParseCapsules(in, 4096);
  if (!p) return;
  ZELK_FUZZ_CHECK(p->consumed <= in.size(), "consumed inside the input");
  Bytes again;
  for (const Capsule& c : p->capsules) {
    const Bytes one = EncodeCapsule(c.type, c.value);
    again.insert(again.end(), one.begin(), one.end());
  }
  auto q = ParseCapsules(again, 4096);
  ZELK_FUZZ_CHECK(q && q->consumed == again.size() && q->capsules.size() == p->capsules.size(), "capsules re-parse");
  for (size_t i = 0; i < q->capsules.size(); ++i) {
    ZELK_FUZZ_CHECK(q->capsules[i].type == p->capsules[i].type && q->capsules[i].value == p->capsules[i].value,
                    "capsule re-encodes");
  }
}

void Values(std::span<const uint8_t> in) {
  if (auto a = DecodeAddressAssign(in)) ZELK_FUZZ_CHECK(*DecodeAddressAssign(EncodeAddresses(*a)) == *a, "assign");
  if (auto a = DecodeAddressRequest(in)) ZELK_FUZZ_CHECK(*DecodeAddressRequest(EncodeAddresses(*a)) == *a, "request");
  if (auto r = DecodeRouteAdvertisement(in)) {
    auto again = DecodeRouteAdvertisement(EncodeRoutes(*r));
    ZELK_FUZZ_CHECK(again && *again == *r, "routes re-encode");
  }
}

netio::Task<void> Reader(std::string in) {
  std::deque<std::string> pieces;
  for (size_t p = 0; p < in.size(); p += 23) pieces.push_back(in.substr(p, 23));
  auto tunnel = std::make_shared<StreamIpConn>(std::make_shared<DatagramStream>(
      std::make_shared<ScriptConn>(), std::make_shared<ScriptConn>(std::move(pieces))));
  for (int i = 0; i < 64; ++i) {
    auto p = co_await tunnel->ReadPacket();
    if (!p) break;
    ZELK_FUZZ_CHECK(CheckReceived(*p).has_value(), "a bad packet came out");
  }
}

void Forward(std::vector<uint8_t> p) {
  const std::vector<uint8_t> before = p;
  if (!PrepareForProxy(p)) return;
  if (!p.empty() && (p[0] >> 4) == 4) {
    ZELK_FUZZ_CHECK(p[8] + 1 == before[8], "TTL lowered by one");
    const size_t header = size_t(p[0] & 0x0f) * 4;
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    ZELK_FUZZ_CHECK(sum == 0xffff, "IPv4 checksum holds");
  }
}

}  // namespace
}  // namespace zelk::masque

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::masque;
  if (size < 1 || size > 70000) return 0;
  static const bool quiet = [] {
    zelk::log::SetLevel(zelk::log::LogLevel::Silent);
    return true;
  }();
  (void)quiet;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      Capsules(in);
      break;
    case 1:
      Values(in);
      break;
    case 2:
      zelk::testing::RunTask([&] { return Reader(std::string(in.begin(), in.end())); });
      break;
    case 3:
      Forward(std::vector<uint8_t>(in.begin(), in.end()));
      break;
  }
  return 0;
}
