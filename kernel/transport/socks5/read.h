// Reading the SOCKS address form from a stream, and its UDP address.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "kernel/common/netio/conn.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::socks5 {

// The longest form: type, length byte, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// Reads one form into buf (at least kMaxAddrLen bytes, else a short-buffer error) and returns
// the part of buf that holds it. An unknown type byte is ReplyError(8).
netio::Task<Result<std::span<std::byte>>> ReadAddr(netio::Conn& r, std::span<std::byte> buf);
// The same into a new form of exactly its length.
netio::Task<Result<Addr>> ReadAddr0(netio::Conn& r);
netio::Task<Result<std::byte>> ReadByte(netio::Conn& r);

// The form at the front of b, or empty when the type is unknown or b is too short for it.
std::span<const std::byte> AddrPrefix(std::span<const std::byte> b);
// The UDP address of an IP form; none for an empty form, a domain or an unknown type.
std::optional<netio::Addr> UDPAddr(std::span<const std::byte> a);
// The address of any form on `network`, names included; none for an empty or unknown form.
std::optional<netio::Addr> AddrOf(std::span<const std::byte> a, std::string network);

}  // namespace zelk::socks5
