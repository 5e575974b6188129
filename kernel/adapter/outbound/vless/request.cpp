/*
 * Turns connection metadata into a VLESS destination and sets up the request over a prepared
 * stream. The encryption handshake comes first, so the client's VLESS connection runs inside that
 * layer. For UDP the destination is built from fresh metadata, because parseVlessAddr prefers a
 * host name and would otherwise pick the caller's.
 */
#include "kernel/adapter/outbound/vless/request.h"

#include <cstring>

#include "kernel/transport/vmess/codec/packet_addr.h"

namespace zelk::outbound::vless {

zelk::vless::DstAddr parseVlessAddr(const api::Metadata& metadata, bool mux) {
  zelk::vless::DstAddr dst;
  if (!metadata.Host.empty() || !metadata.DstIP) {
    // The length prefix is one byte, so a 300-byte name is cut to 255. With neither host nor IP, n
    // is 0 and the address is a single zero byte.
    size_t n = std::min<size_t>(metadata.Host.size(), 255);
    dst.AddrType = zelk::vless::AtypDomainName;
    dst.Addr.resize(1 + n);
    dst.Addr[0] = std::byte(n);
    std::memcpy(dst.Addr.data() + 1, metadata.Host.data(), n);
  } else {
    auto ip = *metadata.DstIP;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    if (ip.is_v4()) {
      auto b = ip.to_v4().to_bytes();
      dst.AddrType = zelk::vless::AtypIPv4;
      dst.Addr.assign(reinterpret_cast<const std::byte*>(b.data()), reinterpret_cast<const std::byte*>(b.data()) + 4);
    } else {
      auto b = ip.to_v6().to_bytes();
      dst.AddrType = zelk::vless::AtypIPv6;
      dst.Addr.assign(reinterpret_cast<const std::byte*>(b.data()), reinterpret_cast<const std::byte*>(b.data()) + 16);
    }
  }
  dst.Port = metadata.DstPort;
  dst.UDP = metadata.NetWork == api::NetWork::UDP;
  dst.Mux = dst.UDP && mux;
  return dst;
}

netio::Task<Result<netio::ConnPtr>> StreamRequest(netio::ConnPtr conn, api::MetadataPtr metadata, RequestPlan plan) {
  if (plan.encryption) {
    auto enc = co_await plan.encryption->Handshake(conn);
    if (!enc) co_return Fail(enc.error());
    conn = *enc;
  }
  zelk::vless::DstAddr dst;
  if (metadata->NetWork == api::NetWork::UDP) {
    api::Metadata target;
    target.NetWork = api::NetWork::UDP;
    if (plan.packetAddr) {
      target.Host = std::string(vmess::codec::kPacketAddrHost);
      target.DstPort = vmess::codec::kPacketAddrPort;
    } else {
      // The host name is not sent: ResolveUDP has filled the IP.
      target.DstIP = metadata->DstIP;
      target.DstPort = metadata->DstPort;
    }
    dst = parseVlessAddr(target, plan.xudp);
  } else {
    dst = parseVlessAddr(*metadata, false);
  }
  co_return plan.client->StreamConn(std::move(conn), std::move(dst));
}

}  // namespace zelk::outbound::vless
