// The head both versions open a command with (the version byte, then the type byte), and the
// one command that follows it alike in both.
#pragma once

#include <utility>

#include <fmt/format.h>

#include "kernel/common/errors/error.h"

namespace zelk::tuic::types {

// Reads the head into the version's record `Head` (VER, TYPE); the type is not checked here.
template <class Head, class Reader>
Result<Head> ReadCommandHead(Reader& r) {
  auto ver = r.ReadByte();
  if (!ver) return Fail(ver.error());
  auto type = r.ReadByte();
  if (!type) return Fail(type.error());
  return Head{*ver, decltype(Head::TYPE)(*type)};
}

// "error command type: <name>" unless the head is of type `want`; the name is the version's
// String of the type.
template <class Head>
Result<void> CheckCommandType(const Head& head, decltype(Head::TYPE) want) {
  if (head.TYPE != want) return Fail(Errorf("error command type: {}", String(head.TYPE)));
  return {};
}

// A Connect command after its head: the address, read by the version's `read_address`.
template <class Connect, class Head, class Reader, class ReadAddress>
Result<Connect> ReadConnectWithHead(const Head& head, Reader& r, ReadAddress read_address) {
  if (auto ok = CheckCommandType(head, decltype(Head::TYPE)::Connect); !ok) return Fail(ok.error());
  auto addr = read_address(r);
  if (!addr) return Fail(addr.error());
  return Connect{std::move(*addr)};
}

}  // namespace zelk::tuic::types
