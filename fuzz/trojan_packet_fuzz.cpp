// The Trojan UDP frame readers over arbitrary streams. Byte 0: bit 0 picks WaitReadFrom (whole
// frames) or ReadFrom, the other bits the ReadFrom buffer size (259 + 37 * bits). The rest is
// what the peer sends, delivered in 50-byte pieces.
// Checked against a plain model of the frames: the readers hand out exactly the payloads of
// the leading well-formed frames, each with its frame's source address, and then end with the
// error the model names for the first bad or cut frame (the end of stream after whole frames;
// ReadFrom hands out a cut frame's payload as far as it came once its first read was whole).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/socks5/read.h"
#include "kernel/transport/trojan/trojan.h"

namespace zelk::trojan {
namespace {

struct Model {
  std::vector<std::pair<std::string, std::string>> frames;  // address text, payload
  std::string end;                                          // the readers' closing error
};

Model Parse(std::string_view s, bool whole, size_t buf_size) {
  Model m;
  size_t pos = 0;
  for (;;) {
    if (pos == s.size()) {
      m.end = whole ? "EOF" : "read addr error";
      return m;
    }
    auto len = socks5::SplitAddrLen(std::as_bytes(std::span(s.data() + pos, s.size() - pos)));
    if (!len) {
      // Unknown type, or a form cut short.
      // The form is read in pieces (type, a name's length, the rest): a cut right after a
      // piece is the plain end of stream, a cut inside one the unexpected end.
      uint8_t t = uint8_t(s[pos]);
      size_t avail = s.size() - pos;
      if (!whole) {
        m.end = "read addr error";
      } else if (t != 1 && t != 3 && t != 4) {
        m.end = "SOCKS error: 8";
      } else if (t == 3) {
        m.end = avail <= 2 ? "EOF" : "unexpected EOF";
      } else {
        m.end = avail == 1 ? "EOF" : "unexpected EOF";
      }
      return m;
    }
    auto addr = std::as_bytes(std::span(s.data() + pos, *len));
    auto from = socks5::UDPAddr(addr);
    if (!from) {
      m.end = "parse addr error";
      return m;
    }
    pos += *len;
    if (s.size() - pos < 2) {
      m.end = whole ? (s.size() == pos ? "EOF" : "unexpected EOF") : "read length error";
      return m;
    }
    size_t n = size_t(uint8_t(s[pos])) << 8 | uint8_t(s[pos + 1]);
    if (whole && s.size() - pos < 4) {
      m.end = "unexpected EOF";
      return m;
    }
    if (n > kMaxPayload) {
      m.end = "packet invalid";
      return m;
    }
    if (!whole && s.size() - pos < 4) {
      m.end = "read crlf error";
      return m;
    }
    pos += 4;
    if (s.size() - pos < n) {
      size_t avail = s.size() - pos;
      if (whole) {
        m.end = avail == 0 ? "EOF" : "unexpected EOF";
      } else if (avail < std::min(n, buf_size)) {
        m.end = "read packet error";
      } else {
        // The part that filled the first read is handed out, and the rest as it comes,
        // until the stream ends inside the frame.
        m.frames.emplace_back(from->String(), std::string(s.substr(pos)));
        m.end = "EOF";
      }
      return m;
    }
    m.frames.emplace_back(from->String(), std::string(s.substr(pos, n)));
    pos += n;
  }
}

void Run(bool whole, size_t buf_size, std::string_view stream) {
  std::deque<std::string> chunks;
  for (size_t p = 0; p < stream.size(); p += 50) chunks.emplace_back(stream.substr(p, 50));
  PacketConn pc(std::make_shared<net::testconn::ScriptConn>(std::move(chunks)));
  Model m = Parse(stream, whole, buf_size);
  std::vector<std::pair<std::string, std::string>> got;
  std::string end;
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(buf_size);
    size_t remain_of_frame = 0;
    for (;;) {
      if (whole) {
        auto d = co_await pc.WaitReadFrom();
        if (!d) {
          end = d.error().Message();
          break;
        }
        got.emplace_back(d->from.String(), net::testconn::AsString(d->data.Bytes()));
        continue;
      }
      auto r = co_await pc.ReadFrom(b);
      if (!r) {
        end = r.error().Message();
        break;
      }
      auto piece = net::testconn::AsString(std::span(b).first(r->n));
      if (remain_of_frame > 0 && !got.empty()) {
        ZELK_FUZZ_CHECK(got.back().first == r->from.String(), "a split frame keeps its address");
        got.back().second += piece;
      } else {
        got.emplace_back(r->from.String(), piece);
      }
      // The model knows each frame's length; continue the current frame until it is whole.
      size_t want = got.size() <= m.frames.size() ? m.frames[got.size() - 1].second.size() : 0;
      remain_of_frame = want > got.back().second.size() ? want - got.back().second.size() : 0;
    }
  });
  ZELK_FUZZ_CHECK(got == m.frames, "the readers hand out the model's frames");
  if (end != m.end) {
    std::fprintf(stderr, "got %s, want %s\n", end.c_str(), m.end.c_str());
    ZELK_FUZZ_CHECK(false, "the readers end as the model says");
  }
}

}  // namespace
}  // namespace zelk::trojan

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  zelk::trojan::Run(data[0] & 1, 259 + 37 * size_t(data[0] >> 1), stream);
  return 0;
}
