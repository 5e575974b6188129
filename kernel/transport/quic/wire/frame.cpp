/*
 * Translates between the bytes of a decrypted QUIC payload and the Frame variant, in both
 * directions. ParseFrames calls ParseFrame until the payload is used up, and the first error
 * discards the whole result. WriteFrame takes the type from FrameType, whose flag bits tell the
 * reader which optional fields follow, so the two must decide on those fields by the same
 * conditions. FrameSize must in turn agree with WriteFrame. FrameAllowed and AckEliciting look
 * only at parsed frames and are not called while parsing, so the packet type has to be checked by
 * the caller.
 */
#include "kernel/transport/quic/wire/frame.h"

#include <algorithm>

#include <fmt/format.h>

namespace zelk::quic::wire {

namespace {

using enum TransportErrorCode;

// The type goes into the message and, as a separate argument, into the error itself. Returning
// std::unexpected lets the same helper serve any WireResult.
std::unexpected<TransportError> Bad(uint64_t type, std::string_view what) {
  return WireFail(kFrameEncodingError, fmt::format("frame {:#x}: {}", type, what), type);
}

// The bytes of a STREAM, CRYPTO or DATAGRAM frame with an explicit or implied length.
bool ReadData(Reader& r, bool has_len, ByteView& out) {
  // Without a length the data is all that is left, possibly nothing, and no further frame can
  // follow in the payload.
  if (!has_len) return r.Fixed(r.Left(), out);
  uint64_t n = 0;
  // The length is compared with what is left before it is narrowed to size_t, so a huge claimed
  // value cannot be cut down to one that fits.
  return r.Varint(n) && n <= r.Left() && r.Fixed(static_cast<size_t>(n), out);
}

// Turns the wire's relative lengths into absolute ranges, from the highest down. Largest 10 with
// first range 2 gives {8, 10}; gap 1 and length 3 then give hi = 8 - 1 - 2 = 5 and the range {2,
// 5}, leaving 6 and 7 unacknowledged.
WireResult<Frame> ParseAck(Reader& r, uint64_t type) {
  AckFrame f;
  uint64_t largest = 0, count = 0, first = 0;
  if (!r.Varint(largest) || !r.Varint(f.ack_delay) || !r.Varint(count) || !r.Varint(first)) {
    return Bad(type, "truncated");
  }
  // Packet numbers are unsigned, so the subtraction below would wrap. Equal values are fine and
  // reach down to packet 0.
  if (first > largest) return Bad(type, "first range below zero");
  // Pushed before the loop, so ranges is not empty in any parsed frame; the loop's back(),
  // Largest() and WriteFrame rely on that.
  f.ranges.push_back({largest - first, largest});
  // Every further range takes at least two bytes, so the payload bounds the list; its
  // claimed count does not size anything.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, len = 0;
    if (!r.Varint(gap) || !r.Varint(len)) return Bad(type, "truncated range");
    const uint64_t prev_smallest = f.ranges.back().smallest;
    // The next range ends gap + 2 below the previous smallest (RFC 9000 section 19.3.1).
    if (prev_smallest < gap + 2) return Bad(type, "range below zero");
    // Cannot wrap after the check above, and gap + 2 cannot overflow there because a varint stays
    // below 2^62.
    const uint64_t hi = prev_smallest - gap - 2;
    if (len > hi) return Bad(type, "range below zero");
    f.ranges.push_back({hi - len, hi});
  }
  // The three counts follow the last range, so they can be read only once all claimed ranges are
  // consumed.
  if (type == frame_type::kAckEcn) {
    f.ecn = true;
    if (!r.Varint(f.ect0) || !r.Varint(f.ect1) || !r.Varint(f.ce)) return Bad(type, "truncated ECN counts");
  }
  return f;
}

}  // namespace

// On success the reader stands at the first byte after the frame. On an error it may stop inside
// the frame, so parsing cannot be resumed from there.
WireResult<Frame> ParseFrame(Reader& r) {
  uint64_t type = 0;
  size_t type_len = 0;
  if (!r.Varint(type, type_len)) return WireFail(kFrameEncodingError, "frame type truncated");
  // A varint can spell a small value in more bytes than it needs: 40 01 is PING in two bytes,
  // while VarintLen(1) is 1, so it is refused.
  if (type_len != VarintLen(type)) {
    return WireFail(kProtocolViolation, fmt::format("frame type {:#x} not minimally encoded", type), type);
  }
  namespace t = frame_type;
  // The type byte already read is the first padding byte, which is why length starts at 1. The
  // bytes 00 00 00 01 give one frame of length 3 and leave the PING for the next call.
  if (type == t::kPadding) {
    PaddingFrame f;
    while (!r.Empty() && r.Rest()[0] == 0) {
      r.Skip(1);
      ++f.length;
    }
    return f;
  }
  if (type == t::kPing) return PingFrame{};
  if (type == t::kAck || type == t::kAckEcn) return ParseAck(r, type);
  // The low three bits of the type are flags: 1 for FIN, 2 for a length, 4 for an offset. 0x0e
  // therefore has offset and length but does not end the stream.
  if (type >= t::kStream && type <= t::kStream + 7) {
    StreamFrame f;
    f.fin = type & 1;
    const bool has_len = type & 2;
    f.last_in_packet = !has_len;
    // The fields are read in wire order and stop at the first failure. Without flag 4 the offset
    // keeps its default of 0.
    if (!r.Varint(f.stream_id) || ((type & 4) && !r.Varint(f.offset)) || !ReadData(r, has_len, f.data)) {
      return Bad(type, "truncated");
    }
    // The offset is a varint and the data lies in memory, so this sum cannot wrap 64 bits before
    // it is compared.
    if (f.offset + f.data.size() > kMaxVarint) return Bad(type, "data beyond 2^62-1");
    return f;
  }
  switch (type) {
    case t::kResetStream: {
      ResetStreamFrame f;
      if (!r.Varint(f.stream_id) || !r.Varint(f.error_code) || !r.Varint(f.final_size)) return Bad(type, "truncated");
      return f;
    }
    case t::kStopSending: {
      StopSendingFrame f;
      if (!r.Varint(f.stream_id) || !r.Varint(f.error_code)) return Bad(type, "truncated");
      return f;
    }
    case t::kCrypto: {
      CryptoFrame f;
      // CRYPTO has no form without a length, unlike STREAM and DATAGRAM, hence the constant true.
      if (!r.Varint(f.offset) || !ReadData(r, true, f.data)) return Bad(type, "truncated");
      if (f.offset + f.data.size() > kMaxVarint) return Bad(type, "data beyond 2^62-1");
      return f;
    }
    case t::kNewToken: {
      NewTokenFrame f;
      if (!r.VarintBytes(f.token)) return Bad(type, "truncated");
      // RFC 9000 section 19.7 makes an empty token an error, though its encoding is well formed.
      if (f.token.empty()) return Bad(type, "empty token");
      return f;
    }
    case t::kMaxData: {
      MaxDataFrame f;
      if (!r.Varint(f.maximum)) return Bad(type, "truncated");
      return f;
    }
    case t::kMaxStreamData: {
      MaxStreamDataFrame f;
      if (!r.Varint(f.stream_id) || !r.Varint(f.maximum)) return Bad(type, "truncated");
      return f;
    }
    case t::kMaxStreamsBidi:
    case t::kMaxStreamsUni: {
      MaxStreamsFrame f{type == t::kMaxStreamsBidi, 0};
      if (!r.Varint(f.maximum)) return Bad(type, "truncated");
      // Exactly 2^60 is still accepted. A larger count would permit stream IDs that no varint can
      // hold, since two bits of the ID give its type.
      if (f.maximum > kMaxStreams) return Bad(type, "more than 2^60 streams");
      return f;
    }
    case t::kDataBlocked: {
      DataBlockedFrame f;
      if (!r.Varint(f.limit)) return Bad(type, "truncated");
      return f;
    }
    case t::kStreamDataBlocked: {
      StreamDataBlockedFrame f;
      if (!r.Varint(f.stream_id) || !r.Varint(f.limit)) return Bad(type, "truncated");
      return f;
    }
    case t::kStreamsBlockedBidi:
    case t::kStreamsBlockedUni: {
      StreamsBlockedFrame f{type == t::kStreamsBlockedBidi, 0};
      if (!r.Varint(f.limit)) return Bad(type, "truncated");
      if (f.limit > kMaxStreams) return Bad(type, "more than 2^60 streams");
      return f;
    }
    case t::kNewConnectionId: {
      NewConnectionIdFrame f;
      uint8_t len = 0;
      ByteView cid, token;
      if (!r.Varint(f.sequence) || !r.Varint(f.retire_prior_to) || !r.U8(len)) return Bad(type, "truncated");
      // This length is a single byte, not a varint, and is checked before it is used to take the
      // ID. A zero length is refused as well as one that is too long.
      if (len < 1 || len > kMaxConnectionIdLen) return Bad(type, "connection id length out of range");
      if (!r.Fixed(len, cid) || !r.Fixed(16, token)) return Bad(type, "truncated");
      // Equal values are allowed: the frame then retires every ID before the one it brings.
      if (f.retire_prior_to > f.sequence) return Bad(type, "retire prior to beyond sequence");
      f.cid = ConnectionId(cid);
      // Fixed returned exactly 16 bytes, the size of reset_token. The copy lets the token outlive
      // the payload.
      std::copy(token.begin(), token.end(), f.reset_token.begin());
      return f;
    }
    case t::kRetireConnectionId: {
      RetireConnectionIdFrame f;
      if (!r.Varint(f.sequence)) return Bad(type, "truncated");
      return f;
    }
    case t::kPathChallenge:
    case t::kPathResponse: {
      ByteView data;
      if (!r.Fixed(8, data)) return Bad(type, "truncated");
      std::array<uint8_t, 8> d{};
      std::copy(data.begin(), data.end(), d.begin());
      if (type == t::kPathChallenge) return PathChallengeFrame{d};
      return PathResponseFrame{d};
    }
    case t::kConnectionClose:
    case t::kConnectionCloseApp: {
      ConnectionCloseFrame f;
      // An application close has no frame type field. Reading one anyway would take the reason's
      // length for it, so the flag must be set before the fields are read.
      f.application = type == t::kConnectionCloseApp;
      ByteView reason;
      if (!r.Varint(f.error_code) || (!f.application && !r.Varint(f.frame_type)) || !r.VarintBytes(reason)) {
        return Bad(type, "truncated");
      }
      // The reason is copied into a string, so it stays valid after the payload is gone, unlike
      // the views other frames hold.
      f.reason.assign(reason.begin(), reason.end());
      return f;
    }
    case t::kHandshakeDone:
      return HandshakeDoneFrame{};
    case t::kDatagram:
    case t::kDatagramWithLen: {
      DatagramFrame f;
      f.last_in_packet = type == t::kDatagram;
      if (!ReadData(r, type == t::kDatagramWithLen, f.data)) return Bad(type, "truncated");
      return f;
    }
    default:
      // Frames carry no common length field, so an unknown one cannot be skipped to reach the
      // next.
      return Bad(type, "unknown frame type");
  }
}

// Gives either all frames in payload order or only the error; frames parsed before a bad one are
// dropped. The loop ends because each successful ParseFrame consumes at least the type.
WireResult<std::vector<Frame>> ParseFrames(ByteView payload) {
  if (payload.empty()) return WireFail(kProtocolViolation, "packet without frames");
  Reader r(payload);
  std::vector<Frame> frames;
  while (!r.Empty()) {
    auto f = ParseFrame(r);
    if (!f) return std::unexpected(std::move(f.error()));
    frames.push_back(std::move(*f));
  }
  return frames;
}

uint64_t FrameType(const Frame& f) {
  namespace t = frame_type;
  // There is no catch-all overload, so a frame added to the variant does not compile until its
  // type is given here and its fields in WriteFrame.
  struct Visitor {
    uint64_t operator()(const PaddingFrame&) const { return t::kPadding; }
    uint64_t operator()(const PingFrame&) const { return t::kPing; }
    uint64_t operator()(const AckFrame& a) const { return a.ecn ? t::kAckEcn : t::kAck; }
    uint64_t operator()(const ResetStreamFrame&) const { return t::kResetStream; }
    uint64_t operator()(const StopSendingFrame&) const { return t::kStopSending; }
    uint64_t operator()(const CryptoFrame&) const { return t::kCrypto; }
    uint64_t operator()(const NewTokenFrame&) const { return t::kNewToken; }
    uint64_t operator()(const StreamFrame& s) const {
      // Offset 5 with a length and FIN gives 0x08 | 4 | 2 | 1 = 0x0f. An offset of 0 is left out,
      // so a frame parsed with an explicit zero offset is written back shorter.
      return t::kStream | (s.offset ? 4 : 0) | (s.last_in_packet ? 0 : 2) | (s.fin ? 1 : 0);
    }
    uint64_t operator()(const MaxDataFrame&) const { return t::kMaxData; }
    uint64_t operator()(const MaxStreamDataFrame&) const { return t::kMaxStreamData; }
    uint64_t operator()(const MaxStreamsFrame& m) const { return m.bidi ? t::kMaxStreamsBidi : t::kMaxStreamsUni; }
    uint64_t operator()(const DataBlockedFrame&) const { return t::kDataBlocked; }
    uint64_t operator()(const StreamDataBlockedFrame&) const { return t::kStreamDataBlocked; }
    uint64_t operator()(const StreamsBlockedFrame& s) const {
      return s.bidi ? t::kStreamsBlockedBidi : t::kStreamsBlockedUni;
    }
    uint64_t operator()(const NewConnectionIdFrame&) const { return t::kNewConnectionId; }
    uint64_t operator()(const RetireConnectionIdFrame&) const { return t::kRetireConnectionId; }
    uint64_t operator()(const PathChallengeFrame&) const { return t::kPathChallenge; }
    uint64_t operator()(const PathResponseFrame&) const { return t::kPathResponse; }
    uint64_t operator()(const ConnectionCloseFrame& c) const {
      return c.application ? t::kConnectionCloseApp : t::kConnectionClose;
    }
    uint64_t operator()(const HandshakeDoneFrame&) const { return t::kHandshakeDone; }
    uint64_t operator()(const DatagramFrame& d) const { return d.last_in_packet ? t::kDatagram : t::kDatagramWithLen; }
  };
  return std::visit(Visitor{}, f);
}

void WriteFrame(Bytes& out, const Frame& frame) {
  Writer w(out);
  const uint64_t type = FrameType(frame);
  // Handled before the type is written, because the type byte is itself one of the length zeros;
  // writing it too would add one byte too many. A length of 0 appends nothing.
  if (const auto* p = std::get_if<PaddingFrame>(&frame)) {
    out.resize(out.size() + p->length, 0);
    return;
  }
  w.Varint(type);
  struct Visitor {
    Writer& w;
    void operator()(const PaddingFrame&) const {}
    void operator()(const PingFrame&) const {}
    // The inverse of ParseAck: {8, 10} and {2, 5} are written as largest 10, the delay, count 1,
    // first range 2, then gap 8 - 5 - 2 = 1 and length 3. The ranges must be non-empty, descending
    // and at least one missing packet apart, or the unsigned gap wraps.
    void operator()(const AckFrame& a) const {
      w.Varint(a.ranges.front().largest);
      w.Varint(a.ack_delay);
      w.Varint(a.ranges.size() - 1);
      w.Varint(a.ranges.front().largest - a.ranges.front().smallest);
      for (size_t i = 1; i < a.ranges.size(); ++i) {
        w.Varint(a.ranges[i - 1].smallest - a.ranges[i].largest - 2);
        w.Varint(a.ranges[i].largest - a.ranges[i].smallest);
      }
      if (a.ecn) {
        w.Varint(a.ect0);
        w.Varint(a.ect1);
        w.Varint(a.ce);
      }
    }
    void operator()(const ResetStreamFrame& f) const {
      w.Varint(f.stream_id);
      w.Varint(f.error_code);
      w.Varint(f.final_size);
    }
    void operator()(const StopSendingFrame& f) const {
      w.Varint(f.stream_id);
      w.Varint(f.error_code);
    }
    void operator()(const CryptoFrame& f) const {
      w.Varint(f.offset);
      w.VarintBytes(f.data);
    }
    void operator()(const NewTokenFrame& f) const { w.VarintBytes(f.token); }
    void operator()(const StreamFrame& f) const {
      w.Varint(f.stream_id);
      // These two conditions must match the flag bits FrameType sets, or the reader would take
      // data for a field or a field for data.
      if (f.offset) w.Varint(f.offset);
      if (!f.last_in_packet) w.Varint(f.data.size());
      w.Append(f.data);
    }
    void operator()(const MaxDataFrame& f) const { w.Varint(f.maximum); }
    void operator()(const MaxStreamDataFrame& f) const {
      w.Varint(f.stream_id);
      w.Varint(f.maximum);
    }
    void operator()(const MaxStreamsFrame& f) const { w.Varint(f.maximum); }
    void operator()(const DataBlockedFrame& f) const { w.Varint(f.limit); }
    void operator()(const StreamDataBlockedFrame& f) const {
      w.Varint(f.stream_id);
      w.Varint(f.limit);
    }
    void operator()(const StreamsBlockedFrame& f) const { w.Varint(f.limit); }
    void operator()(const NewConnectionIdFrame& f) const {
      w.Varint(f.sequence);
      w.Varint(f.retire_prior_to);
      w.U8(static_cast<uint8_t>(f.cid.Size()));
      w.Append(f.cid.View());
      w.Append(f.reset_token);
    }
    void operator()(const RetireConnectionIdFrame& f) const { w.Varint(f.sequence); }
    void operator()(const PathChallengeFrame& f) const { w.Append(f.data); }
    void operator()(const PathResponseFrame& f) const { w.Append(f.data); }
    void operator()(const ConnectionCloseFrame& f) const {
      w.Varint(f.error_code);
      // Left out for an application close, just as ParseFrame does not expect it there.
      if (!f.application) w.Varint(f.frame_type);
      w.VarintBytes({reinterpret_cast<const uint8_t*>(f.reason.data()), f.reason.size()});
    }
    void operator()(const HandshakeDoneFrame&) const {}
    void operator()(const DatagramFrame& f) const {
      // A frame without its length must be the last one written to the packet, since the reader
      // gives it everything that follows.
      if (!f.last_in_packet) w.Varint(f.data.size());
      w.Append(f.data);
    }
  };
  std::visit(Visitor{w}, frame);
}

size_t FrameSize(const Frame& f) {
  if (const auto* p = std::get_if<PaddingFrame>(&f)) return p->length;
  // STREAM is summed up without copying its data; other frames except padding are written to a
  // scratch buffer and measured. Stream 4, offset 0 and 10 bytes with a length take 1 + 1 + 0 + 1
  // + 10 = 13. A change to how WriteFrame encodes STREAM must be repeated here.
  if (const auto* s = std::get_if<StreamFrame>(&f)) {
    return VarintLen(FrameType(f)) + VarintLen(s->stream_id) + (s->offset ? VarintLen(s->offset) : 0) +
           (s->last_in_packet ? 0 : VarintLen(s->data.size())) + s->data.size();
  }
  Bytes scratch;
  WriteFrame(scratch, f);
  return scratch.size();
}

bool FrameAllowed(const Frame& f, PacketType type) {
  const bool initial_or_handshake = type == PacketType::kInitial || type == PacketType::kHandshake;
  if (std::holds_alternative<PaddingFrame>(f) || std::holds_alternative<PingFrame>(f)) return true;
  // A transport close passes in every packet type, an application close not in Initial or
  // Handshake packets, where RFC 9000 has it replaced by a transport close so that application
  // state is not exposed.
  if (const auto* c = std::get_if<ConnectionCloseFrame>(&f)) return !(c->application && initial_or_handshake);
  if (std::holds_alternative<AckFrame>(f) || std::holds_alternative<CryptoFrame>(f)) {
    // 0-RTT packets carry neither acknowledgments nor handshake data.
    return type != PacketType::kZeroRtt;
  }
  if (std::holds_alternative<NewTokenFrame>(f) || std::holds_alternative<HandshakeDoneFrame>(f) ||
      std::holds_alternative<PathResponseFrame>(f)) {
    return type == PacketType::kOneRtt;
  }
  // Whatever is left, such as stream data, flow control and DATAGRAM, needs a packet of
  // application data. A frame added to the variant lands here unless it is named above.
  return type == PacketType::kZeroRtt || type == PacketType::kOneRtt;
}

// Names the exceptions, so any other frame counts as eliciting, including one added later.
bool AckEliciting(const Frame& f) {
  return !std::holds_alternative<AckFrame>(f) && !std::holds_alternative<PaddingFrame>(f) &&
         !std::holds_alternative<ConnectionCloseFrame>(f);
}

}  // namespace zelk::quic::wire
