#include "kernel/transport/trusttunnel/h3_stream.h"

#include <algorithm>
#include <cstring>

#include "kernel/transport/quic/http3/frame.h"

namespace zelk::trusttunnel {

namespace wire = quic::wire;
namespace h3frame = quic::http3::frame;

std::optional<H3FrameHead> ParseH3FrameHead(wire::ByteView in) {
  wire::Reader r(in);
  H3FrameHead h;
  if (!r.Varint(h.type) || !r.Varint(h.length)) return std::nullopt;
  h.size = r.Pos();
  return h;
}

const std::string* H3RequestHead::Field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

netio::Task<Result<void>> H3Stream::Fill(size_t n) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  while (buf_.size() - pos_ < n) {
    const size_t had = buf_.size();
    buf_.resize(had + std::max<size_t>(n - (had - pos_), 4096));
    auto got = co_await conn_->Read(std::as_writable_bytes(std::span(buf_).subspan(had)));
    buf_.resize(had + (got ? *got : 0));
    if (!got) co_return Fail(got.error());
  }
  co_return Result<void>{};
}

netio::Task<Result<H3FrameHead>> H3Stream::NextHead() {
  for (;;) {
    if (auto h = ParseH3FrameHead(wire::ByteView(buf_).subspan(pos_))) {
      pos_ += h->size;
      co_return *h;
    }
    // A varint pair takes at most 16 bytes; ask for one more than is buffered.
    if (auto f = co_await Fill(buf_.size() - pos_ + 1); !f) co_return Fail(f.error());
  }
}

netio::Task<Result<void>> H3Stream::Skip(uint64_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      if (auto f = co_await Fill(1); !f) co_return Fail(f.error());
    }
    const size_t take = size_t(std::min<uint64_t>(n, buf_.size() - pos_));
    pos_ += take;
    n -= take;
  }
  co_return Result<void>{};
}

netio::Task<Result<H3RequestHead>> H3Stream::ReadHead() {
  for (;;) {
    auto h = co_await NextHead();
    if (!h) co_return Fail(h.error());
    if (h->type != h3frame::kHeaders && !quic::http3::IsReservedType(h->type)) {
      co_return Fail(Error("trusttunnel: an HTTP/3 request must start with HEADERS"));
    }
    if (h->length > kMaxH3FieldFrame) co_return Fail(Error("trusttunnel: HTTP/3 frame too large"));
    if (h->type != h3frame::kHeaders) {
      if (auto s = co_await Skip(h->length); !s) co_return Fail(s.error());
      continue;
    }
    if (auto f = co_await Fill(size_t(h->length)); !f) co_return Fail(f.error());
    auto fields = quic::qpack::DecodeFieldSection(wire::ByteView(buf_).subspan(pos_, size_t(h->length)));
    pos_ += size_t(h->length);
    if (!fields) co_return Fail(fields.error());
    H3RequestHead head;
    for (auto& field : *fields) {
      if (field.name == ":method") {
        head.method = std::move(field.value);
      } else if (field.name == ":authority") {
        head.authority = std::move(field.value);
      } else if (field.name.empty() || field.name[0] != ':') {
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

netio::Task<Result<size_t>> H3Stream::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t(0);
  while (data_left_ == 0) {
    if (ended_) co_return Fail(ErrEOF());
    auto h = co_await NextHead();
    if (!h) co_return Fail(h.error());
    if (h->type == h3frame::kData) {
      data_left_ = h->length;
      continue;
    }
    if (h->length > kMaxH3FieldFrame) co_return Fail(Error("trusttunnel: HTTP/3 frame too large"));
    // Trailers end the body; frames of unknown types are skipped (RFC 9114 section 9).
    if (h->type == h3frame::kHeaders) ended_ = true;
    if (auto s = co_await Skip(h->length); !s) co_return Fail(s.error());
  }
  const size_t want = size_t(std::min<uint64_t>(data_left_, p.size()));
  if (pos_ < buf_.size()) {
    const size_t n = std::min(want, buf_.size() - pos_);
    std::memcpy(p.data(), buf_.data() + pos_, n);
    pos_ += n;
    data_left_ -= n;
    co_return n;
  }
  // Nothing buffered: the payload goes straight into the caller's buffer.
  auto n = co_await conn_->Read(p.first(want));
  if (!n) {
    if (n.error().Is(ErrorKind::kEof)) co_return Fail(Error("trusttunnel: HTTP/3 stream ended inside a frame"));
    co_return Fail(n.error());
  }
  data_left_ -= *n;
  co_return *n;
}

netio::Task<Result<size_t>> H3Stream::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return size_t(0);
  wire::Bytes head;
  wire::Writer w(head);
  w.Varint(h3frame::kData);
  w.Varint(p.size());
  // The payload is written where it lies, behind its frame head.
  if (framed_) co_return co_await framed_->WriteFramed(std::as_bytes(std::span(head)), p);
  if (auto r = co_await conn_->Write(std::as_bytes(std::span(head))); !r) co_return Fail(r.error());
  if (auto r = co_await conn_->Write(p); !r) co_return Fail(r.error());
  co_return p.size();
}

}  // namespace zelk::trusttunnel
