// A request stream of the HTTP/3 server as the flow of one tunnel request: the request head
// read off the stream, then the request body's DATA payloads as the reads and every write
// sent as one DATA frame of the response. Bytes that came in behind the head are kept, so a
// client's first bytes may travel with its request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/qpack/qpack.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::trusttunnel {

// Largest frame other than DATA taken from a request stream (a head, trailers, a reserved frame).
inline constexpr uint64_t kMaxH3FieldFrame = 64 * 1024;

struct H3FrameHead {
  uint64_t type = 0;
  uint64_t length = 0;
  size_t size = 0;  // bytes of the type and length fields
};

// The frame head at the start of `in`; nullopt while `in` holds only part of it.
std::optional<H3FrameHead> ParseH3FrameHead(quic::wire::ByteView in);

struct H3RequestHead {
  std::string method, authority;
  std::vector<quic::qpack::Field> fields;  // the regular fields
  const std::string* Field(std::string_view name) const;
};

class H3Stream final : public net::WrappedConn {
 public:
  // `raw` carries the stream's bytes both ways.
  explicit H3Stream(netio::ConnPtr raw)
      : WrappedConn(std::move(raw)), framed_(dynamic_cast<hysteria2::StrandStreamConn<quic::Stream>*>(conn_.get())) {}

  // The first HEADERS frame (reserved frames before it are skipped). "trusttunnel: " errors
  // for another frame first, a malformed field section or a frame beyond kMaxH3FieldFrame.
  netio::Task<Result<H3RequestHead>> ReadHead();
  // The response's HEADERS with the status; the body follows in writes.
  netio::Task<Result<void>> Respond(int status);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  // Makes the buffer hold at least n unread bytes.
  netio::Task<Result<void>> Fill(size_t n);
  // The next frame head, taken off the buffer.
  netio::Task<Result<H3FrameHead>> NextHead();
  netio::Task<Result<void>> Skip(uint64_t n);

  // A QUIC stream on its strand takes a DATA frame's head and payload in one hop.
  hysteria2::StrandStreamConn<quic::Stream>* const framed_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t data_left_ = 0;  // of the DATA frame being read
  bool ended_ = false;      // trailers came: the body is over
};

}  // namespace zelk::trusttunnel
