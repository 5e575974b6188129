// QUIC frames (RFC 9000 section 19) and the DATAGRAM frame (RFC 9221 section 4): one struct per
// frame, parsed from a decrypted packet payload and written into an outgoing one. Data of
// STREAM, CRYPTO, NEW_TOKEN and DATAGRAM frames are views into the payload, valid while it is.
#pragma once

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "kernel/transport/quic/wire/header.h"
#include "kernel/transport/quic/wire/transport_error.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::quic::wire {

namespace frame_type {
inline constexpr uint64_t kPadding = 0x00;
inline constexpr uint64_t kPing = 0x01;
inline constexpr uint64_t kAck = 0x02;
inline constexpr uint64_t kAckEcn = 0x03;
inline constexpr uint64_t kResetStream = 0x04;
inline constexpr uint64_t kStopSending = 0x05;
inline constexpr uint64_t kCrypto = 0x06;
inline constexpr uint64_t kNewToken = 0x07;
inline constexpr uint64_t kStream = 0x08;  // to 0x0f: OFF, LEN and FIN bits
inline constexpr uint64_t kMaxData = 0x10;
inline constexpr uint64_t kMaxStreamData = 0x11;
inline constexpr uint64_t kMaxStreamsBidi = 0x12;
inline constexpr uint64_t kMaxStreamsUni = 0x13;
inline constexpr uint64_t kDataBlocked = 0x14;
inline constexpr uint64_t kStreamDataBlocked = 0x15;
inline constexpr uint64_t kStreamsBlockedBidi = 0x16;
inline constexpr uint64_t kStreamsBlockedUni = 0x17;
inline constexpr uint64_t kNewConnectionId = 0x18;
inline constexpr uint64_t kRetireConnectionId = 0x19;
inline constexpr uint64_t kPathChallenge = 0x1a;
inline constexpr uint64_t kPathResponse = 0x1b;
inline constexpr uint64_t kConnectionClose = 0x1c;
inline constexpr uint64_t kConnectionCloseApp = 0x1d;
inline constexpr uint64_t kHandshakeDone = 0x1e;
inline constexpr uint64_t kDatagram = 0x30;  // RFC 9221: no length, runs to the packet's end
inline constexpr uint64_t kDatagramWithLen = 0x31;
}  // namespace frame_type

// Most streams of one direction and type (RFC 9000 section 4.6).
inline constexpr uint64_t kMaxStreams = uint64_t{1} << 60;

struct PaddingFrame {
  size_t length = 1;  // a run of padding bytes is one frame
};
struct PingFrame {};
struct AckRange {
  uint64_t smallest = 0;
  uint64_t largest = 0;
};
struct AckFrame {
  uint64_t ack_delay = 0;        // encoded, before the ack_delay_exponent scaling
  std::vector<AckRange> ranges;  // descending; ranges[0].largest is the largest acknowledged
  bool ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  uint64_t Largest() const { return ranges.front().largest; }
};
struct ResetStreamFrame {
  uint64_t stream_id = 0, error_code = 0, final_size = 0;
};
struct StopSendingFrame {
  uint64_t stream_id = 0, error_code = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  ByteView data;
};
struct NewTokenFrame {
  ByteView token;
};
struct StreamFrame {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  ByteView data;
  bool fin = false;
  // Written without a Length field: the frame then runs to the end of the packet.
  bool last_in_packet = false;
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t stream_id = 0, maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t stream_id = 0, limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIdFrame {
  uint64_t sequence = 0, retire_prior_to = 0;
  ConnectionId cid;
  std::array<uint8_t, 16> reset_token{};
};
struct RetireConnectionIdFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // transport closes only
  std::string reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  ByteView data;
  bool last_in_packet = false;  // written without a Length field
};

using Frame =
    std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame, NewTokenFrame,
                 StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame, DataBlockedFrame,
                 StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIdFrame, RetireConnectionIdFrame,
                 PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// The next frame of a payload. Unknown types, truncated or contradictory fields are
// FRAME_ENCODING_ERROR; a frame type written longer than needed is PROTOCOL_VIOLATION
// (RFC 9000 section 12.4).
WireResult<Frame> ParseFrame(Reader& r);
// Every frame of a payload; an empty payload is PROTOCOL_VIOLATION (RFC 9000 section 12.4).
WireResult<std::vector<Frame>> ParseFrames(ByteView payload);

void WriteFrame(Bytes& out, const Frame& f);
// Bytes WriteFrame would append.
size_t FrameSize(const Frame& f);
// The frame type as it goes on the wire (STREAM with its flag bits).
uint64_t FrameType(const Frame& f);

// Whether the frame may appear in a packet of the type (RFC 9000 section 12.4, table 3;
// RFC 9221 section 4).
bool FrameAllowed(const Frame& f, PacketType type);
// ACK, PADDING and CONNECTION_CLOSE do not elicit an acknowledgment (RFC 9002 section 2).
bool AckEliciting(const Frame& f);

}  // namespace zelk::quic::wire
