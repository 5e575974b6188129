// The packet connections under a Hysteria (version 1) QUIC connection that change its
// datagrams: XPlus obfuscation, and the "wechat-video" disguise, a 13-byte video-call header
// with a running sequence number in front of each (obfuscated, or plain without a key).
#pragma once

#include <optional>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/hysteria/obfs/xplus.h"

namespace zelk::hysteria {

inline constexpr size_t kWeChatHeaderSize = 13;

// Wraps inner, which the result owns; one reader at a time, writers in any number.
netio::PacketConnPtr NewObfsPacketConn(netio::PacketConnPtr inner, XPlus obfs);
netio::PacketConnPtr NewWeChatPacketConn(netio::PacketConnPtr inner, std::optional<XPlus> obfs);

}  // namespace zelk::hysteria
