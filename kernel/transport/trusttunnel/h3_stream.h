// A request stream of the HTTP/3 server as the flow of one tunnel request: the request head
// read off the stream, then the request body's DATA payloads as the reads and every write
// sent as one DATA frame of the response. Bytes that came in behind the head are kept, so a
// client's first bytes may travel with its request.
#pragma once

#include <string>
#include <vector>

#include "kernel/common/net/wrapped.h"
#include "kernel/transport/hysteria2/stream_conn.h"
#include "kernel/transport/quic/http3/frame_reader.h"
#include "kernel/transport/quic/qpack/qpack.h"
#include "kernel/transport/quic/wire/varint.h"

namespace zelk::trusttunnel {

// Largest frame other than DATA taken from a request stream (a head, trailers, a reserved frame).
inline constexpr uint64_t kMaxH3FieldFrame = 64 * 1024;

struct H3RequestHead {
  std::string method, authority;
  std::vector<quic::qpack::Field> fields;  // the regular fields
  const std::string* Field(std::string_view name) const;
};

class H3Stream final : public net::WrappedConn {
 public:
  // A QUIC stream on its strand: a DATA frame's head and payload go there in one hop.
  explicit H3Stream(std::shared_ptr<hysteria2::StrandStreamConn<quic::Stream>> raw);
  // Any other carrier of the stream's bytes both ways.
  explicit H3Stream(netio::ConnPtr raw);

  // The first HEADERS frame (reserved frames before it are skipped). "trusttunnel: " errors
  // for another frame first, a malformed field section or a frame beyond kMaxH3FieldFrame.
  netio::Task<Result<H3RequestHead>> ReadHead();
  // The response's HEADERS with the status; the body follows in writes.
  netio::Task<Result<void>> Respond(int status);

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override;
  netio::Task<Result<size_t>> Write(std::span<const std::byte> p) override;

 private:
  H3Stream(netio::ConnPtr raw, hysteria2::StrandStreamConn<quic::Stream>* framed);

  hysteria2::StrandStreamConn<quic::Stream>* const framed_;  // the same as conn_, when it is one
  quic::http3::FrameReader reader_;
  uint64_t data_left_ = 0;  // of the DATA frame being read
  bool ended_ = false;      // trailers came: the body is over
};

}  // namespace zelk::trusttunnel
