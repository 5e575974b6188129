// A QUIC flow's datagrams through the sniffing wrapper. The first byte picks the mode: raw
// datagrams, or plaintext payloads that are first protected as client Initials (version 1 or
// 2, one of three connection IDs), so that the frame reader and the CRYPTO reassembly see
// what survives decryption. Datagrams follow as 2-byte lengths and bytes. Checked: every
// datagram reaches the wrapped sender once and unchanged, a name found is not empty, and once
// the flow is closed DoSniff answers at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/check.h"
#include "kernel/component/sniffer/quic.h"
#include "kernel/component/sniffer/test_fixtures.h"

namespace sn = zelk::sniffer;
namespace st = zelk::sniffer::testing;

namespace {

class Recorder final : public zelk::api::PacketSender {
 public:
  void AddMapping(const zelk::api::Metadata&, const zelk::api::Metadata&) override {}
  void Close() override {}
  zelk::Result<void> DoSniff(zelk::api::Metadata&) override { return {}; }
  zelk::netio::Task<void> Process(zelk::api::PacketConnPtr, zelk::api::WriteBackProxyPtr) override { co_return; }
  zelk::netio::Addr RestoreReadFrom(const zelk::netio::Addr& from) override { return from; }
  void Send(zelk::api::PacketAdapterPtr p) override {
    auto d = p->Data();
    sent.emplace_back(d.begin(), d.end());
  }
  std::vector<st::Bytes> sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* raw, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = raw[0];
  std::vector<st::Bytes> datagrams;
  for (size_t pos = 1; pos + 2 <= size && datagrams.size() < 16;) {
    size_t n = std::min<size_t>(size_t{raw[pos]} << 8 | raw[pos + 1], size - pos - 2);
    auto* at = reinterpret_cast<const std::byte*>(raw + pos + 2);
    datagrams.emplace_back(at, at + n);
    pos += 2 + n;
  }
  if (mode & 1) {
    static const st::Bytes ids[] = {st::FromHex("8394c8f03e515708"), st::FromHex("0102030405060708"),
                                    st::FromHex("a1")};
    for (size_t i = 0; i < datagrams.size(); ++i) {
      st::InitialParams params;
      params.version = (mode & 2) ? 0x6b3343cf : 1;
      params.destConnID = ids[(mode & 4) ? i % 3 : 0];
      params.packetNumber = i;
      datagrams[i] = st::ProtectInitial(params, datagrams[i]);
    }
  }

  auto inner = std::make_shared<Recorder>();
  sn::QUICSniffer sniffer({});
  auto flow = sniffer.WrapperSender(inner, [](zelk::api::Metadata&, const std::string& host) {
    ZELK_FUZZ_CHECK(!host.empty(), "only a name found is reported");
  });
  for (const auto& d : datagrams) {
    flow->Send(zelk::api::NewPacketAdapter(std::make_shared<st::Datagram>(d), std::make_shared<zelk::api::Metadata>()));
  }
  flow->Close();
  const auto start = std::chrono::steady_clock::now();
  zelk::api::Metadata md;
  ZELK_FUZZ_CHECK(flow->DoSniff(md).has_value(), "DoSniff passes the wrapped sender's answer");
  ZELK_FUZZ_CHECK(std::chrono::steady_clock::now() - start < std::chrono::seconds(1), "a closed flow answers at once");
  ZELK_FUZZ_CHECK(inner->sent == datagrams, "datagrams go on once, unchanged and in order");
  return 0;
}
