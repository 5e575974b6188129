/*
 * Splits writes into frames and reassembles frames from reads, leaving each frame's layout to the
 * derived protocol. The proxy's instance acts as a template: each connection works on a clone,
 * which holds its own header flags and identity. A client's first Encode emits the authenticating
 * frame, and a server must accept that frame in Decode before it looks at any data frame.
 */
#include "kernel/transport/ssr/protocol/framed.h"

#include "kernel/transport/ssr/protocol/conn.h"

namespace zelk::ssr::protocol {

netio::ConnPtr FramedProtocol::StreamConn(netio::ConnPtr c, Bytes iv) {
  auto p = Clone();
  if (!server_) p->auth_ = source_->Next();
  p->iv_ = std::move(iv);
  return std::make_shared<Conn>(std::move(c), std::move(p));
}

packet::EnhancePacketConnPtr FramedProtocol::PacketConn(packet::EnhancePacketConnPtr pc) {
  return std::make_shared<protocol::PacketConn>(std::move(pc), Clone());
}

Bytes FramedProtocol::HeaderKey() const {
  Bytes k = iv_;
  tools::Append(k, ProxyKey());
  return k;
}

Result<void> FramedProtocol::Encode(Bytes& buf, View b) {
  // No bytes, no frame: the first frame that authenticates goes with the first bytes.
  if (b.empty()) return {};
  size_t full = b.size();
  // Declared out here because b may point into it until the last PackData.
  Bytes scratch;
  if (!has_sent_header_) {
    has_sent_header_ = true;
    if (server_) {
      b = ServerFirstWrite(b, scratch);
    } else {
      size_t h = GetDataLength(b);
      PackAuthData(buf, b.first(h));
      b = b.subspan(h);
    }
  }
  // A remainder of exactly chunk_ goes out as the last frame. With chunk_ = 2800, 6000 bytes
  // become 2800, 2800 and 400.
  while (b.size() > chunk_) {
    PackData(buf, b.first(chunk_), full);
    b = b.subspan(chunk_);
  }
  if (!b.empty()) PackData(buf, b, full);
  return {};
}

Result<void> FramedProtocol::Decode(Bytes& decoded, Bytes& under) {
  if (raw_trans_) {
    tools::Append(decoded, under);
    under.clear();
    return {};
  }
  auto fail = [&](Error e, bool raw) -> Result<void> {
    raw_trans_ = raw_trans_ || raw;
    under.clear();
    return Fail(std::move(e));
  };
  if (server_ && !has_recv_header_) {
    auto r = DecodeAuthData(decoded, under);
    if (!r) return fail(r.error(), true);
    if (!has_recv_header_) return {};
  }
  size_t off = 0;
  while (under.size() - off > 4) {
    auto step = DecodeFrame(decoded, std::span(under).subspan(off));
    if (step.err) return fail(std::move(*step.err), step.raw);
    if (step.consumed == 0) break;
    off += step.consumed;
  }
  Consume(under, off);
  return {};
}

}  // namespace zelk::ssr::protocol
