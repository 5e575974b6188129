/*
 * Measures, writes and reads the three segment forms, which share a four-byte start of
 * conversation, command and option. Serialize does no bounds check, so its caller first gets room
 * of ByteSize bytes. The overloads for the variant pass on to those for the concrete types.
 * ReadSegment mirrors the layouts and also returns the bytes used, by which PacketReader steps to
 * the next segment.
 */
#include "kernel/transport/mkcp/segment.h"

#include <cstring>

#include "kernel/transport/mkcp/wire.h"

namespace zelk::mkcp {
namespace {

void PutPrefix(std::byte* p, uint16_t conv, uint8_t cmd, uint8_t option) {
  wire::Put16(p, conv);
  p[2] = std::byte(cmd);
  p[3] = std::byte(option);
}

}  // namespace

size_t ByteSize(const DataSegment& s) { return DataSegment::kFixedSize + s.payload.Len(); }
size_t ByteSize(const AckSegment& s) { return AckSegment::kFixedSize + 4 * s.numbers.size(); }
size_t ByteSize(const CmdOnlySegment&) { return CmdOnlySegment::kSize; }
size_t ByteSize(const Segment& s) {
  // Inside the visitor v has its concrete type, so the call picks that type's overload and does
  // not come back here.
  return std::visit([](const auto& v) { return ByteSize(v); }, s);
}

uint8_t CommandOf(const Segment& s) {
  if (std::holds_alternative<DataSegment>(s)) return kCommandData;
  if (std::holds_alternative<AckSegment>(s)) return kCommandAck;
  return std::get<CmdOnlySegment>(s).cmd;
}

uint16_t Conversation(const Segment& s) {
  return std::visit([](const auto& v) { return v.conv; }, s);
}

void Serialize(const DataSegment& d, std::span<std::byte> out) {
  std::byte* p = out.data();
  PutPrefix(p, d.conv, kCommandData, d.option);
  wire::Put32(p + 4, d.timestamp);
  wire::Put32(p + 8, d.number);
  wire::Put32(p + 12, d.sendingNext);
  // The length field has 16 bits, so a payload must not exceed 65,535 bytes.
  wire::Put16(p + 16, uint16_t(d.payload.Len()));
  if (!d.payload.IsEmpty()) std::memcpy(p + 18, d.payload.Bytes().data(), d.payload.Len());
}

void Serialize(const AckSegment& a, std::span<std::byte> out) {
  std::byte* p = out.data();
  PutPrefix(p, a.conv, kCommandAck, a.option);
  wire::Put32(p + 4, a.receivingWindow);
  wire::Put32(p + 8, a.receivingNext);
  wire::Put32(p + 12, a.timestamp);
  // The count is one byte, so a segment can list at most 255 numbers. Three of them lie at bytes
  // 17, 21 and 25 and end the segment at 29.
  p[16] = std::byte(a.numbers.size());
  for (size_t i = 0; i < a.numbers.size(); ++i) wire::Put32(p + 17 + 4 * i, a.numbers[i]);
}

void Serialize(const CmdOnlySegment& c, std::span<std::byte> out) {
  std::byte* p = out.data();
  PutPrefix(p, c.conv, c.cmd, c.option);
  wire::Put32(p + 4, c.sendingNext);
  wire::Put32(p + 8, c.receivingNext);
  wire::Put32(p + 12, c.peerRTO);
}

void Serialize(const Segment& s, std::span<std::byte> out) {
  std::visit([out](const auto& v) { Serialize(v, out); }, s);
}

std::optional<std::pair<Segment, size_t>> ReadSegment(std::span<const std::byte> in) {
  // These four bytes choose the form. Too short an input gives nullopt here and below, which ends
  // the caller's loop.
  if (in.size() < 4) return std::nullopt;
  const std::byte* p = in.data();
  const uint16_t conv = wire::Get16(p);
  const auto cmd = uint8_t(p[2]);
  const auto option = uint8_t(p[3]);
  if (cmd == kCommandAck) {
    // The fixed part is checked first because the count at byte 16 lies in it. Only then is the
    // full size known and checked.
    if (in.size() < AckSegment::kFixedSize) return std::nullopt;
    const size_t k = size_t(p[16]);
    const size_t size = AckSegment::kFixedSize + 4 * k;
    if (in.size() < size) return std::nullopt;
    AckSegment a;
    a.conv = conv;
    a.option = option;
    a.receivingWindow = wire::Get32(p + 4);
    a.receivingNext = wire::Get32(p + 8);
    a.timestamp = wire::Get32(p + 12);
    a.numbers.reserve(k);
    for (size_t i = 0; i < k; ++i) a.numbers.push_back(wire::Get32(p + 17 + 4 * i));
    return std::pair<Segment, size_t>(std::move(a), size);
  }
  if (cmd == kCommandData) {
    if (in.size() < DataSegment::kFixedSize) return std::nullopt;
    const size_t n = wire::Get16(p + 16);
    const size_t size = DataSegment::kFixedSize + n;
    if (in.size() < size) return std::nullopt;
    DataSegment d;
    d.conv = conv;
    d.option = option;
    d.timestamp = wire::Get32(p + 4);
    d.number = wire::Get32(p + 8);
    d.sendingNext = wire::Get32(p + 12);
    if (n > 0) {
      // The payload gets a buffer of its own, since the input is a view of the caller's datagram.
      // Without payload bytes it stays empty.
      d.payload = buf::Buffer::New(n);
      d.payload.Write(in.subspan(DataSegment::kFixedSize, n));
    }
    return std::pair<Segment, size_t>(std::move(d), size);
  }
  // Any command other than ack and data is read in this form, unknown values included, and is kept
  // in cmd for the caller to judge.
  if (in.size() < CmdOnlySegment::kSize) return std::nullopt;
  CmdOnlySegment c;
  c.conv = conv;
  c.cmd = cmd;
  c.option = option;
  c.sendingNext = wire::Get32(p + 4);
  c.receivingNext = wire::Get32(p + 8);
  c.peerRTO = wire::Get32(p + 12);
  return std::pair<Segment, size_t>(c, CmdOnlySegment::kSize);
}

}  // namespace zelk::mkcp
