#include <utility>

#include "kernel/api/tunnel.h"

namespace zelk::api {

std::string FlowKey(const netio::Addr& client) {
  // A tag byte keeps the three shapes apart: '4' with four address bytes, '6'
  // with sixteen (and the scope and zone of a scoped one), or 'n' with a name's text.
  std::string key;
  const auto port = [&] {
    key.push_back(static_cast<char>(client.port >> 8));
    key.push_back(static_cast<char>(client.port & 0xff));
  };
  if (!client.ip) {
    key.push_back('n');
    port();
    key += client.String();
    return key;
  }
  if (client.ip->is_v4()) {
    const auto b = client.ip->to_v4().to_bytes();
    key.push_back('4');
    port();
    key.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    const auto v6 = client.ip->to_v6();
    const auto b = v6.to_bytes();
    const auto scope = static_cast<uint32_t>(v6.scope_id());
    key.push_back('6');
    port();
    key.append(reinterpret_cast<const char*>(b.data()), b.size());
    if (scope != 0 || !client.zone.empty()) {
      key.append(reinterpret_cast<const char*>(&scope), sizeof(scope));
      key += client.zone;
    }
  }
  return key;
}

namespace {

// Joins one inbound datagram to its metadata; the key is taken once, since the tunnel hashes
// it to keep all datagrams of one source in one worker queue.
class packetAdapter final : public PacketAdapter {
 public:
  packetAdapter(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)),
        metadata_(std::move(metadata)),
        key_(packet_ ? FlowKey(packet_->LocalAddr()) : std::string()) {}

  std::span<const std::byte> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  const std::string& Key() const override { return key_; }
  netio::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  MetadataPtr Metadata() const override { return metadata_; }
  netio::Task<Result<size_t>> WriteBack(std::span<const std::byte> b, netio::Addr addr) override {
    auto packet = packet_;  // outlives the adapter while the reply is in flight
    co_return co_await packet->WriteBack(b, std::move(addr));
  }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<packetAdapter>(std::move(packet), std::move(metadata));
}

}  // namespace zelk::api
