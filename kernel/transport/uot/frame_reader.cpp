#include "kernel/transport/uot/frame_reader.h"

#include <cstring>

#include "kernel/transport/socks5/addr.h"

namespace zelk::uot {

netio::Task<Result<void>> FrameReader::Fill(size_t n) {
  if (len_ - off_ >= n) co_return Result<void>{};
  if (off_ > 0) {
    std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
    len_ -= off_;
    off_ = 0;
  }
  while (len_ < n) {
    auto r = co_await conn_->Read(std::span(buf_).subspan(len_));
    if (!r) {
      if (r.error().Is(ErrorKind::kEof) && len_ > 0) co_return Fail(ErrUnexpectedEOF());
      co_return Fail(std::move(r.error()));
    }
    len_ += *r;
  }
  co_return Result<void>{};
}

netio::Task<Result<netio::Addr>> FrameReader::ReadAddr() {
  for (size_t need = 1;;) {
    if (auto r = co_await Fill(need); !r) co_return Fail(std::move(r.error()));
    auto parsed = ParseAddr(Avail());
    if (!parsed) co_return Fail(std::move(parsed.error()));
    if (*parsed) {
      off_ += (*parsed)->len;
      co_return std::move((*parsed)->addr);
    }
    need = len_ - off_ + 1;
  }
}

netio::Task<Result<Request>> FrameReader::ReadRequest() {
  if (auto r = co_await Fill(2); !r) co_return Fail(std::move(r.error()));
  for (;;) {
    auto body = Avail().subspan(1);
    if (auto n = socks5::SplitAddrLen(body)) {
      if (body.size() >= *n) {
        Request req;
        req.IsConnect = Avail()[0] != std::byte{0};
        auto parsed = netio::ParseAddrPort("udp", socks5::String(body.first(*n)));
        if (parsed) {
          req.Destination = std::move(*parsed);
        } else {
          auto hp = netio::SplitHostPort(socks5::String(body.first(*n)));
          if (!hp) co_return Fail(Error("uot: invalid request destination"));
          req.Destination = netio::Addr::FromFqdn("udp", hp->first, uint16_t(std::stoi(hp->second)));
        }
        off_ += 1 + *n;
        co_return req;
      }
    } else if (body.size() >= 2) {
      co_return Fail(Error("uot: invalid request destination"));
    }
    if (auto r = co_await Fill(len_ - off_ + 1); !r) co_return Fail(std::move(r.error()));
  }
}

netio::Task<Result<buf::Buffer>> FrameReader::ReadPayload() {
  if (auto r = co_await Fill(2); !r) co_return Fail(std::move(r.error()));
  size_t n = (size_t(buf_[off_]) << 8) | size_t(buf_[off_ + 1]);
  off_ += 2;
  if (n == 0) co_return buf::Buffer{};
  auto out = buf::Buffer::New(n);
  size_t have = std::min(n, len_ - off_);
  out.Write(std::span(buf_).subspan(off_, have));
  off_ += have;
  while (out.Len() < n) {
    auto r = co_await conn_->Read(out.FreeBytes().first(n - out.Len()));
    if (!r) co_return Fail(r.error().Is(ErrorKind::kEof) ? ErrUnexpectedEOF() : std::move(r.error()));
    out.Truncate(out.Len() + *r);
  }
  co_return out;
}

}  // namespace zelk::uot
