/*
 * Reads and writes HTTP/1.1 message framing: header lines, the rule for where a body ends, and
 * chunked bodies. FramingOf turns parsed headers into a Framing, which NewBodyReader uses to
 * present the body as a read-only connection, and BodyDone tells whether its end was reached. The
 * write side sends chunks one by one and needs a final WriteLastChunk to end the body.
 */
#include "kernel/transport/xhttp/h1_codec.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace zelk::xhttp::h1 {
namespace {

constexpr size_t kMaxLine = 4096;

bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
  });
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// left_ holds the bytes still due in the body or the current chunk. A negative value means reading
// until the connection ends or, for chunked framing, that no chunk has begun. A read error is
// stored and returned by later reads, because the position in the stream is no longer known.
class BodyReader final : public netio::Conn {
 public:
  BodyReader(net::BufferedConnPtr conn, Framing framing, bool keepConn)
      : conn_(std::move(conn)), framing_(framing), keep_(keepConn) {
    if (!framing_.chunked) left_ = framing_.length;
    if (!framing_.chunked && framing_.length == 0) done_ = true;
  }

  netio::Task<Result<size_t>> Read(std::span<std::byte> p) override {
    if (done_) co_return Fail(ErrEOF());
    if (failed_) co_return Fail(*failed_);
    if (framing_.chunked && left_ <= 0) {
      auto size = co_await NextChunk();
      if (!size) co_return Fail(Remember(size.error()));
      if (*size == 0) {
        done_ = true;
        co_return Fail(ErrEOF());
      }
      left_ = *size;
    }
    auto want = p;
    // Asks for no more than is left, so bytes of the next chunk or message stay in the buffered
    // connection. With 5 bytes left, a 100-byte buffer shrinks to 5.
    if (left_ >= 0 && int64_t(want.size()) > left_) want = want.first(size_t(left_));
    auto n = co_await conn_->Read(want);
    if (!n) {
      // A body with a known end that stops early was cut off.
      if (n.error().Is(ErrorKind::kEof) && left_ < 0) {
        done_ = true;
        co_return Fail(ErrEOF());
      }
      co_return Fail(Remember(n.error().Is(ErrorKind::kEof) ? ErrUnexpectedEOF() : n.error()));
    }
    if (left_ >= 0) {
      left_ -= int64_t(*n);
      if (left_ == 0 && framing_.chunked) {
        // The line break after the chunk data is consumed here, so the next read starts at a size
        // line.
        if (auto r = co_await ExpectCRLF(); !r) co_return Fail(Remember(r.error()));
      } else if (left_ == 0) {
        done_ = true;
      }
    }
    co_return *n;
  }
  netio::Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(ErrClosedPipe()); }
  Result<void> Close() override {
    closed_ = true;
    if (keep_) return {};
    return conn_->Close();
  }
  netio::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  netio::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<void> SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  bool Done() const { return done_; }

 private:
  Error Remember(Error e) {
    failed_ = e;
    return e;
  }

  netio::Task<Result<std::string>> Line() {
    std::string line;
    for (;;) {
      auto b = co_await conn_->ReadByte();
      if (!b) co_return Fail(b.error().Is(ErrorKind::kEof) ? ErrUnexpectedEOF() : b.error());
      char c = char(*b);
      if (c == '\n') break;
      line += c;
      if (line.size() > kMaxLine) co_return Fail(Error("http: chunk line too long"));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
  }

  netio::Task<Result<void>> ExpectCRLF() {
    auto l = co_await Line();
    if (!l) co_return Fail(l.error());
    if (!l->empty()) co_return Fail(Error("http: malformed chunked encoding"));
    co_return Result<void>{};
  }

  netio::Task<Result<int64_t>> NextChunk() {
    auto l = co_await Line();
    if (!l) co_return Fail(l.error());
    std::string_view s = *l;
    s = s.substr(0, s.find(';'));
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    uint64_t size = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
    // The whole text must be hexadecimal; 1a;x=y has its extension cut off and gives 26. The cap
    // of 2^40 keeps the value within int64_t.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || size > (uint64_t(1) << 40)) {
      co_return Fail(Error("http: malformed chunked encoding"));
    }
    if (size == 0) {
      // Trailers up to the empty line.
      for (int i = 0; i < 64; ++i) {
        // The empty line must be among the first 64, which leaves room for 63 trailers; their
        // contents are dropped.
        auto t = co_await Line();
        if (!t) co_return Fail(t.error());
        if (t->empty()) co_return int64_t(0);
      }
      co_return Fail(Error("http: too many trailers"));
    }
    co_return int64_t(size);
  }

  net::BufferedConnPtr conn_;
  Framing framing_;
  bool keep_;
  int64_t left_ = -1;
  bool done_ = false;
  bool closed_ = false;
  std::optional<Error> failed_;
};

}  // namespace

// A name with several values gives one line per value, and the closing empty line is added even
// for an empty map. Names that are not tokens are skipped; line breaks and nulls in a value become
// spaces, so one value cannot spill into another header line.
std::string HeaderLines(const Header& h) {
  std::string out;
  for (const auto& [name, values] : h) {
    if (!IsToken(name)) continue;
    for (const auto& v : values) {
      std::string clean = v;
      std::replace_if(
          clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
      out += name;
      out += ": ";
      out += clean;
      out += "\r\n";
    }
  }
  out += "\r\n";
  return out;
}

// Chunked coding wins over a length when both are present. With neither, a request has no body and
// a reply runs until the connection closes, given as 0 and -1.
Result<Framing> FramingOf(const Header& h, bool request) {
  Framing f;
  if (auto te = h.find("Transfer-Encoding"); te != h.end() && !te->second.empty()) {
    if (te->second.size() != 1 || Lower(te->second.front()) != "chunked")
      return Fail(Error("http: unsupported transfer encoding"));
    f.chunked = true;
    return f;
  }
  if (auto cl = h.find("Content-Length"); cl != h.end() && !cl->second.empty()) {
    const std::string& v = cl->second.front();
    int64_t n = -1;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (cl->second.size() != 1 || ec != std::errc() || end != v.data() + v.size() || n < 0)
      return Fail(Error("http: invalid content length"));
    f.length = n;
    return f;
  }
  f.length = request ? 0 : -1;
  return f;
}

netio::ConnPtr NewBodyReader(net::BufferedConnPtr conn, Framing framing, bool keepConn) {
  return std::make_shared<BodyReader>(std::move(conn), framing, keepConn);
}

// A body of known length is done with its last byte, a chunked one only after the read that
// returns end of file. Null or another kind of connection gives false.
bool BodyDone(const netio::ConnPtr& body) {
  auto* r = dynamic_cast<BodyReader*>(body.get());
  return r && r->Done();
}

netio::Task<Result<void>> WriteChunk(netio::Conn& conn, std::span<const std::byte> data) {
  // A zero-size chunk would end the body, so empty data writes nothing.
  if (data.empty()) co_return Result<void>{};
  // 26 bytes are announced as 1a. The chunk goes out in three writes, so calls must not overlap on
  // one connection.
  std::string head = fmt::format("{:x}\r\n", data.size());
  if (auto r = co_await conn.Write(Bytes(head)); !r) co_return Fail(r.error());
  if (auto r = co_await conn.Write(data); !r) co_return Fail(r.error());
  if (auto r = co_await conn.Write(Bytes("\r\n")); !r) co_return Fail(r.error());
  co_return Result<void>{};
}

netio::Task<Result<void>> WriteLastChunk(netio::Conn& conn) {
  auto r = co_await conn.Write(Bytes("0\r\n\r\n"));
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

}  // namespace zelk::xhttp::h1
