// A session of the Sudoku HTTP tunnel's stream or poll mode, driven by a script of requests
// against the server's session table. Byte 0 picks the mode (bit 0: poll), whether a fallback
// takes rejected requests (bit 1), whether the server runs "auto" (bit 2) and the downlink's
// length (high bits); the rest is the script: each step is an opcode byte and its operands.
//   0: an upload, sequence number and length from the next bytes, the body from the input
//   1: an upload whose body is raw input (for poll mode mostly no base64)
//   2: a pull
//   3: a fin, 4: a close
//   5: a raw request: the next length byte of input with "TOKEN" replaced by the session's
// Model checks: the Sudoku side of the session reads exactly the accepted uploads in sequence
// order (a repeated number is not written twice, one ahead is a gap); the pulls together
// deliver a prefix of the downlink, each byte once, and the end-of-stream trailer only once
// all of it went out; every answer is HTTP and closes its connection.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz/check.h"
#include "kernel/common/convert/base64.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/common/utils/text.h"
#include "kernel/transport/sudoku/obfs/httpmask/prebuffered.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_server.h"
#include "kernel/transport/sudoku/obfs/httpmask/tunnel_session.h"

namespace zelk::sudoku::httpmask {
namespace {

using net::testconn::ReadAll;
using net::testconn::ScriptConn;

std::string request(const std::string& method, const std::string& target, const std::string& mode,
                    const std::string& body) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: h\r\nX-Sudoku-Tunnel: " + mode + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

struct Reply {
  int status = 0;
  std::string body;  // the decoded body of a chunked reply, else as written
  bool eofTrailer = false;
};

Reply parseReply(const std::string& w) {
  Reply r;
  ZELK_FUZZ_CHECK(w.starts_with("HTTP/1.1 "), "answers are HTTP");
  r.status = std::stoi(w.substr(9, 3));
  const size_t head = w.find("\r\n\r\n");
  ZELK_FUZZ_CHECK(head != std::string::npos, "a whole head");
  std::string_view rest = std::string_view(w).substr(head + 4);
  if (w.find("Transfer-Encoding: chunked") == std::string::npos || w.find("Transfer-Encoding: chunked") > head) {
    r.body = std::string(rest);
    return r;
  }
  for (;;) {
    const size_t nl = rest.find("\r\n");
    ZELK_FUZZ_CHECK(nl != std::string_view::npos, "chunk sizes end their line");
    const size_t n = std::stoul(std::string(rest.substr(0, nl)), nullptr, 16);
    rest.remove_prefix(nl + 2);
    if (n == 0) break;
    r.body.append(rest.substr(0, n));
    ZELK_FUZZ_CHECK(rest.substr(n, 2) == "\r\n", "chunks end with a line end");
    rest.remove_prefix(n + 2);
  }
  r.eofTrailer = rest == "X-Sudoku-Stream-EOF: 1\r\n\r\n";
  ZELK_FUZZ_CHECK(r.eofTrailer || rest == "\r\n", "the trailer section is the mark or empty");
  return r;
}

std::optional<std::string> decodeLines(std::string_view rest) {
  std::string out;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    auto l = utils::TrimSpace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (l.empty()) continue;
    auto d = convert::DecodeBase64(l, convert::Alphabet::kStd, true);
    if (!d) return std::nullopt;
    out += *d;
  }
  return out;
}

struct Fixture {
  bool poll = false, fallback = false;
  std::string mode;
  std::unique_ptr<TunnelServer> ts;
};

netio::Task<Handled> send(Fixture& f, const std::string& raw, std::shared_ptr<ScriptConn>& c) {
  c = std::make_shared<ScriptConn>(std::deque<std::string>{raw});
  co_return co_await f.ts->HandleConn(c);
}

netio::Task<void> Session(uint8_t pick, std::string in) {
  Fixture f;
  f.poll = pick & 1;
  f.fallback = pick & 2;
  f.mode = f.poll ? "poll" : "stream";
  f.ts = std::make_unique<TunnelServer>(TunnelServerOptions{.Mode = (pick & 4) ? "auto" : f.mode,
                                                            .PassThroughOnReject = f.fallback,
                                                            .PullReadTimeout = std::chrono::milliseconds(2)});
  std::shared_ptr<ScriptConn> c;
  auto auth = co_await send(f, request("GET", "/session", f.mode, ""), c);
  ZELK_FUZZ_CHECK(auth.result == HandleResult::Tunnel, "an authorisation opens a session");
  auto reply = parseReply(c->written);
  ZELK_FUZZ_CHECK(reply.status == 200 && c->closed, "authorised and closed");
  auto parsed = parseAuthorizeResponse(reply.body);
  ZELK_FUZZ_CHECK(parsed && parsed->token.size() == 22, "a 22-character token");
  const std::string token = parsed->token;
  netio::ConnPtr tunnel = auth.conn;

  // The Sudoku side: reads the uplink, and writes the downlink then its end.
  auto ex = co_await boost::asio::this_coro::executor;
  auto uplink = std::make_shared<std::string>();
  auto upDone = std::make_shared<bool>(false);
  boost::asio::co_spawn(
      ex,
      [](netio::ConnPtr t, std::shared_ptr<std::string> up, std::shared_ptr<bool> done) -> netio::Task<void> {
        *up = co_await ReadAll(*t, 4096);
        *done = true;
      }(tunnel, uplink, upDone),
      boost::asio::detached);
  std::string downlink(size_t(pick >> 3) * 997, '\0');
  for (size_t i = 0; i < downlink.size(); ++i) downlink[i] = char(i * 7 + i / 251);
  boost::asio::co_spawn(
      ex,
      [](netio::ConnPtr t, std::string d) -> netio::Task<void> {
        if (!d.empty()) (void)co_await t->Write(std::as_bytes(std::span(d.data(), d.size())));
        (void)t->CloseWrite();
      }(tunnel, downlink),
      boost::asio::detached);

  std::string wantUp, gotDown;
  uint64_t next = 1;
  bool open = true, finned = false, sawEOF = false, modelled = true;
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < in.size() ? uint8_t(in[at++]) : 0; };
  auto take = [&](size_t n) {
    std::string s = in.substr(std::min(at, in.size()), n);
    at += s.size();
    return s;
  };
  const std::string t = "?token=" + token;
  for (int steps = 0; at < in.size() && steps < 64; ++steps) {
    const uint8_t op = byte() % 6;
    if (op == 0 || op == 1) {
      const uint64_t seq = 1 + byte() % 8;
      const std::string data = take(byte());
      const std::string body =
          op == 1 || !f.poll ? data : convert::EncodeBase64(data, convert::Alphabet::kStd, true) + "\n";
      auto h = co_await send(f, request("POST", "/api/v1/upload" + t + "&seq=" + std::to_string(seq), f.mode, body), c);
      if (h.result == HandleResult::PassThrough) {
        ZELK_FUZZ_CHECK(f.fallback && !open, "only a gone session's uploads go to the fallback");
        continue;
      }
      const int s = parseReply(c->written).status;
      if (!open) {
        ZELK_FUZZ_CHECK(s == 403, "a gone session's uploads are forbidden");
        continue;
      }
      if (s == 410) {
        // Writing after the fin fails and ends the session; nothing else may.
        ZELK_FUZZ_CHECK(finned, "only an upload after the fin finds the session gone");
        open = false;
        continue;
      }
      // What the server makes of the body: poll lines decoded, empty ones skipped.
      std::optional<std::string> decoded = data;
      if (op == 1 && f.poll) decoded = decodeLines(data);
      if (!decoded) {
        ZELK_FUZZ_CHECK(s == 400, "an undecodable poll upload is refused");
        continue;
      }
      if (seq < next) {
        ZELK_FUZZ_CHECK(s == 200, "a repeated upload succeeds");
      } else if (seq > next) {
        ZELK_FUZZ_CHECK(s == 409, "an upload ahead is a gap");
      } else {
        ZELK_FUZZ_CHECK(s == 200, "the next upload is applied");
        wantUp += *decoded;
        ++next;
      }
    } else if (op == 2) {
      auto h = co_await send(f, request("GET", "/stream" + t, f.mode, ""), c);
      if (h.result == HandleResult::PassThrough) {
        ZELK_FUZZ_CHECK(f.fallback && !open, "only a gone session's pulls go to the fallback");
        continue;
      }
      auto r = parseReply(c->written);
      ZELK_FUZZ_CHECK(c->closed, "a pull closes its connection");
      if (r.status != 200) {
        ZELK_FUZZ_CHECK(r.status == 403 && !open, "only a gone session's pull is refused");
        continue;
      }
      const size_t before = gotDown.size();
      if (f.poll) {
        std::string_view rest = r.body;
        while (!rest.empty()) {
          const size_t nl = rest.find('\n');
          ZELK_FUZZ_CHECK(nl != std::string_view::npos, "poll lines end with a line feed");
          auto l = rest.substr(0, nl);
          rest.remove_prefix(nl + 1);
          if (l.empty()) continue;
          auto d = convert::DecodeBase64(l, convert::Alphabet::kStd, true);
          ZELK_FUZZ_CHECK(d.has_value(), "poll lines are base64");
          gotDown += *d;
        }
      } else {
        gotDown += r.body;
      }
      ZELK_FUZZ_CHECK(downlink.starts_with(gotDown), "pulls deliver the downlink in order, each byte once");
      // Once the downlink has ended, every pull says so again and carries nothing.
      ZELK_FUZZ_CHECK(!sawEOF || (gotDown.size() == before && r.eofTrailer), "the end of the downlink stays");
      if (r.eofTrailer) {
        ZELK_FUZZ_CHECK(gotDown == downlink, "the end-of-stream mark follows the whole downlink");
        sawEOF = true;
        if (finned) open = false;
      }
    } else if (op == 3 || op == 4) {
      auto h =
          co_await send(f, request("POST", "/api/v1/upload" + t + (op == 3 ? "&fin=1" : "&close=1"), f.mode, ""), c);
      ZELK_FUZZ_CHECK(h.result == HandleResult::Done && parseReply(c->written).status == 200,
                      "control requests succeed");
      if (op == 4) open = false;
      if (op == 3) {
        finned = true;
        if (sawEOF) open = false;
      }
    } else {
      std::string raw = take(byte());
      for (size_t p; (p = raw.find("TOKEN")) != std::string::npos;) raw.replace(p, 5, token);
      auto h = co_await send(f, raw, c);
      if (h.result == HandleResult::PassThrough) {
        const std::string replay = co_await ReadAll(*h.conn, 333);
        ZELK_FUZZ_CHECK(replay == raw, "a pass-through replays exactly the request");
      } else if (h.result == HandleResult::Tunnel) {
        (void)h.conn->Close();
      } else if (!c->written.empty()) {
        ZELK_FUZZ_CHECK(c->written.starts_with("HTTP/1.1 ") && c->closed, "answers are HTTP and close");
      }
      // A raw request may have done anything to the session: the model stops here.
      modelled = false;
      break;
    }
  }
  f.ts.reset();  // closes the sessions: the Sudoku side reads its end
  (void)tunnel->Close();
  for (int i = 0; i < 2000 && !*upDone; ++i) co_await net::testconn::Sleep(std::chrono::microseconds(100));
  ZELK_FUZZ_CHECK(*upDone, "the Sudoku side reads the end once the session is gone");
  ZELK_FUZZ_CHECK(modelled ? *uplink == wantUp : uplink->starts_with(wantUp),
                  "the uplink is the accepted uploads in order, each once");
}

}  // namespace
}  // namespace zelk::sudoku::httpmask

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  zelk::testing::RunTask([&] { return zelk::sudoku::httpmask::Session(data[0], std::move(in)); });
  return 0;
}
