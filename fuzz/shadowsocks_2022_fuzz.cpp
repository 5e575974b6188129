// The Shadowsocks 2022 readers over hostile input. Byte 0: bit 0 picks the packet form, bit 1
// the side that reads (0: server reads a request, 1: client reads a response), bit 2 a
// genuine exchange (1) or the raw input as the wire (0), bits 3-7 the read size (1..32 bytes).
// Byte 1 picks the method, bytes 2-4 an edit of a genuine wire (none, flip a bit, cut) and
// its position; the rest is the payload. Checked: raw input never yields bytes (nothing opens
// without the key); a genuine wire hands out exactly its address and payload, an edited one
// at most a prefix of them and then ends with an error; a genuine datagram opens to exactly
// its address and payload, an edited one not at all.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "kernel/common/net/test_conn.h"
#include "kernel/common/testing/run_task.h"
#include "kernel/transport/shadowsocks/shadow2022/packet.h"
#include "kernel/transport/shadowsocks/shadow2022/stream.h"
#include "kernel/transport/socks5/addr.h"

namespace zelk::shadow2022 {
namespace {

constexpr int64_t kFuzzNow = 1'800'000'000;

MethodPtr FuzzMethod(uint8_t pick) {
  static const std::pair<Family, size_t> kAll[] = {{Family::kAesGcm, 16},           {Family::kAesGcm, 32},
                                                   {Family::kAesCcm, 16},           {Family::kAesCcm, 32},
                                                   {Family::kChacha20Poly1305, 32}, {Family::kChacha8Poly1305, 32}};
  auto [family, size] = kAll[pick % 6];
  // A fresh method per input: the salts of one input are not replays of another's.
  return *Method::New(family, size, std::vector<std::byte>(size, std::byte{0x5A}), "", [] { return kFuzzNow; });
}

struct Edit {
  uint8_t kind;  // 0 none, 1 flip, 2 cut
  size_t at;
  bool Apply(std::string& wire) const {
    if (kind % 3 == 0 || wire.empty()) return false;
    size_t p = at % wire.size();
    if (kind % 3 == 1)
      wire[p] = char(wire[p] ^ 0x04);
    else
      wire.resize(p);
    return true;
  }
};

std::string Dest() {
  auto a = *socks5::ParseAddr("198.51.100.7:8443");
  return net::testconn::AsString(a);
}

// Reads conn to its end; the bytes handed out.
std::string ReadAll(netio::Conn& conn, size_t read_size) {
  std::string got;
  testing::RunTask([&]() -> netio::Task<void> {
    std::vector<std::byte> b(read_size);
    for (;;) {
      auto n = co_await conn.Read(b);
      if (!n) co_return;
      ZELK_FUZZ_CHECK(*n > 0 && *n <= b.size(), "a read hands out bytes within the buffer");
      got += net::testconn::AsString(std::span(b).first(*n));
    }
  });
  return got;
}

void Stream(bool client_reads, bool genuine, size_t read_size, MethodPtr m, Edit edit, std::string_view payload) {
  std::string want = client_reads ? std::string(payload) : Dest() + std::string(payload);
  auto client_inner = std::make_shared<net::testconn::ScriptConn>();
  auto client = NewClientConn(client_inner, m);
  std::string wire(payload);
  bool edited = false;
  if (genuine) {
    std::string first = client_reads ? Dest() : want;
    testing::RunTask([&]() -> netio::Task<void> { (void)co_await client->Write(net::testconn::AsBytes(first)); });
    wire = client_inner->written;
    if (client_reads) {
      auto server_inner = std::make_shared<net::testconn::ScriptConn>(std::deque<std::string>{wire});
      auto server = NewServerConn(server_inner, m);
      testing::RunTask([&]() -> netio::Task<void> {
        std::vector<std::byte> b(1024);
        auto n = co_await server->Read(b);
        ZELK_FUZZ_CHECK(n.has_value(), "a genuine request opens");
        if (!payload.empty()) (void)co_await server->Write(net::testconn::AsBytes(payload));
      });
      wire = server_inner->written;
    }
    edited = edit.Apply(wire);
  } else if (client_reads) {
    // The client must have sent a request before it reads a response.
    testing::RunTask([&]() -> netio::Task<void> { (void)co_await client->Write(net::testconn::AsBytes(Dest())); });
  }
  std::deque<std::string> chunks;
  for (size_t p = 0; p < wire.size(); p += 97) chunks.push_back(wire.substr(p, 97));
  std::string got;
  if (client_reads) {
    client_inner->chunks = std::move(chunks);
    got = ReadAll(*client, read_size);
  } else {
    auto server = NewServerConn(std::make_shared<net::testconn::ScriptConn>(std::move(chunks)), m);
    got = ReadAll(*server, read_size);
  }
  if (!genuine)
    ZELK_FUZZ_CHECK(got.empty(), "nothing opens without the key");
  else if (!edited)
    ZELK_FUZZ_CHECK(got == want, "a genuine stream reads back whole");
  else
    ZELK_FUZZ_CHECK(want.compare(0, got.size(), got) == 0, "an edited stream hands out at most a prefix");
}

// A packet connection that hands out queued datagrams and keeps what is written.
class QueuePacketConn final : public netio::PacketConn {
 public:
  std::deque<std::string> in;
  std::vector<std::string> out;
  netio::Addr peer = *netio::ParseAddrPort("udp", "127.0.0.1:4000");
  netio::Task<Result<ReadResult>> ReadFrom(std::span<std::byte> p) override {
    if (in.empty()) co_return Fail(ErrEOF());
    auto d = std::move(in.front());
    in.pop_front();
    size_t n = std::min(d.size(), p.size());
    std::memcpy(p.data(), d.data(), n);
    co_return ReadResult{n, peer};
  }
  netio::Task<Result<size_t>> WriteTo(std::span<const std::byte> p, const netio::Addr&) override {
    out.push_back(net::testconn::AsString(p));
    co_return p.size();
  }
  Result<void> Close() override { return {}; }
  netio::Addr LocalAddr() const override { return peer; }
  Result<void> SetReadDeadline(TimePoint) override { return {}; }
  Result<void> SetWriteDeadline(TimePoint) override { return {}; }
};

// Reads one datagram; its bytes, or none.
std::optional<std::string> ReadOne(netio::PacketConn& pc) {
  return testing::RunTask([&]() -> netio::Task<std::optional<std::string>> {
    std::vector<std::byte> b(70000);
    auto r = co_await pc.ReadFrom(b);
    if (!r) co_return std::nullopt;
    co_return net::testconn::AsString(std::span(b).first(r->n));
  });
}

void Packet(bool client_reads, bool genuine, MethodPtr m, Edit edit, std::string_view payload) {
  std::string dgram = Dest() + std::string(payload);
  auto client_q = std::make_shared<QueuePacketConn>(), server_q = std::make_shared<QueuePacketConn>();
  auto client = NewClientPacketConn(client_q, m);
  auto server = NewServerPacketConn(server_q, m);
  std::string wire(payload);
  testing::RunTask(
      [&]() -> netio::Task<void> { (void)co_await client->WriteTo(net::testconn::AsBytes(dgram), server_q->peer); });
  if (client_reads) {
    // The server learns the client's session from its genuine packet, then answers.
    server_q->in.push_back(client_q->out.at(0));
    ZELK_FUZZ_CHECK(ReadOne(*server) == dgram, "a genuine datagram opens");
    testing::RunTask(
        [&]() -> netio::Task<void> { (void)co_await server->WriteTo(net::testconn::AsBytes(dgram), server_q->peer); });
  }
  bool edited = false;
  if (genuine) {
    wire = client_reads ? server_q->out.at(0) : client_q->out.at(0);
    edited = edit.Apply(wire);
  }
  auto& q = client_reads ? *client_q : *server_q;
  q.in.push_back(wire);
  auto got = client_reads ? ReadOne(*client) : ReadOne(*server);
  if (genuine && !edited)
    ZELK_FUZZ_CHECK(got == dgram, "a genuine datagram opens to itself");
  else
    ZELK_FUZZ_CHECK(!got, "a datagram that is not genuine does not open");
}

}  // namespace
}  // namespace zelk::shadow2022

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelk::shadow2022;
  if (size < 5) return 0;
  bool packet = data[0] & 1, client_reads = data[0] & 2, genuine = data[0] & 4;
  size_t read_size = size_t(data[0] >> 3) + 1;
  auto m = FuzzMethod(data[1]);
  Edit edit{data[2], size_t(data[3]) << 8 | data[4]};
  std::string_view payload(reinterpret_cast<const char*>(data) + 5, size - 5);
  if (packet)
    Packet(client_reads, genuine, m, edit, payload);
  else
    Stream(client_reads, genuine, read_size, m, edit, payload);
  return 0;
}
