/*
 * Carries a byte flow inside the HTTP/3 frames of one request stream. ReadHead must run before
 * Read, because Read takes any HEADERS frame for trailers and ends the body there. Both use the
 * same reader_, so bytes it has buffered past the head are not lost. In the other direction,
 * Respond sends the response's HEADERS and has to come before the first Write, which sends DATA.
 */
#include "kernel/transport/trusttunnel/h3_stream.h"

#include "kernel/transport/quic/http3/frame.h"

namespace zelk::trusttunnel {

namespace wire = quic::wire;
namespace h3frame = quic::http3::frame;

// The base class is built first, so conn_ is already set when the reader's callback copies it.
// framed_ owns nothing and stays valid because conn_ holds the same object.
H3Stream::H3Stream(netio::ConnPtr raw, hysteria2::StrandStreamConn<quic::Stream>* framed)
    : WrappedConn(std::move(raw)),
      framed_(framed),
      reader_([c = conn_](std::span<std::byte> p) { return c->Read(p); }) {}

H3Stream::H3Stream(std::shared_ptr<hysteria2::StrandStreamConn<quic::Stream>> raw) : H3Stream(raw, raw.get()) {}

H3Stream::H3Stream(netio::ConnPtr raw) : H3Stream(std::move(raw), nullptr) {}

const std::string* H3RequestHead::Field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

netio::Task<Result<H3RequestHead>> H3Stream::ReadHead() {
  for (;;) {
    auto h = co_await reader_.Head();
    if (!h) co_return Fail(h.error());
    if (!*h) co_return Fail(ErrEOF());
    const uint64_t type = (*h)->type, length = (*h)->length;
    if (type != h3frame::kHeaders && !quic::http3::IsReservedType(type)) {
      co_return Fail(Error("trusttunnel: an HTTP/3 request must start with HEADERS"));
    }
    // The limit is checked before the payload is read, so a declared length can't make the reader
    // collect more than 64 KiB.
    if (length > kMaxH3FieldFrame) co_return Fail(Error("trusttunnel: HTTP/3 frame too large"));
    if (type != h3frame::kHeaders) {
      if (auto s = co_await reader_.Skip(length); !s) co_return Fail(s.error());
      continue;
    }
    auto payload = co_await reader_.Payload(length);
    if (!payload) co_return Fail(payload.error());
    auto fields = quic::qpack::DecodeFieldSection(*payload);
    if (!fields) co_return Fail(fields.error());
    H3RequestHead head;
    for (auto& field : *fields) {
      if (field.name == ":method") {
        head.method = std::move(field.value);
      } else if (field.name == ":authority") {
        head.authority = std::move(field.value);
      } else if (field.name.empty() || field.name[0] != ':') {
        // Pseudo-header fields other than the two above are dropped. The empty check protects the
        // access to name[0], and if :method or :authority is repeated the last value wins.
        head.fields.push_back(std::move(field));
      }
    }
    co_return head;
  }
}

netio::Task<Result<void>> H3Stream::Respond(int status) {
  const quic::qpack::Field fields[] = {{":status", std::to_string(status)}};
  wire::Bytes out;
  quic::http3::AppendFrame(out, h3frame::kHeaders, quic::qpack::EncodeFieldSection(fields));
  auto w = co_await conn_->Write(std::as_bytes(std::span(out)));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// One DATA frame may serve several reads: with 5 bytes in the frame and room for 3, the first call
// leaves data_left_ at 2 and the next continues there without reading a frame head. The loop
// passes over empty DATA frames, so they are not returned as a read of 0 bytes.
netio::Task<Result<size_t>> H3Stream::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t(0);
  while (data_left_ == 0) {
    if (ended_) co_return Fail(ErrEOF());
    auto h = co_await reader_.Head();
    if (!h) co_return Fail(h.error());
    if (!*h) co_return Fail(ErrEOF());
    if ((*h)->type == h3frame::kData) {
      data_left_ = (*h)->length;
      continue;
    }
    if ((*h)->length > kMaxH3FieldFrame) co_return Fail(Error("trusttunnel: HTTP/3 frame too large"));
    // Trailers end the body; frames of unknown types are skipped (RFC 9114 section 9).
    if ((*h)->type == h3frame::kHeaders) ended_ = true;
    // Trailers are consumed too, and the next pass then reports EOF through ended_.
    if (auto s = co_await reader_.Skip((*h)->length); !s) co_return Fail(s.error());
  }
  auto n = co_await reader_.Some(p, data_left_);
  if (!n) co_return Fail(n.error());
  data_left_ -= *n;
  co_return *n;
}

netio::Task<Result<size_t>> H3Stream::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return size_t(0);
  wire::Bytes head;
  wire::Writer w(head);
  // The head is two varints. For 300 bytes it is 00 41 2c: type 0, then the length in two-byte
  // form.
  w.Varint(h3frame::kData);
  w.Varint(p.size());
  // The payload is written where it lies, behind its frame head.
  if (framed_) co_return co_await framed_->WriteFramed(std::as_bytes(std::span(head)), p);
  // Head and payload are separate writes here, so calls must not overlap, or another frame could
  // land between them.
  if (auto r = co_await conn_->Write(std::as_bytes(std::span(head))); !r) co_return Fail(r.error());
  if (auto r = co_await conn_->Write(p); !r) co_return Fail(r.error());
  co_return p.size();
}

}  // namespace zelk::trusttunnel
