/*
 * Client side of a VMess stream: it builds the sealed request header, then carries the body in
 * both directions over one connection. Client settles the cipher and option flags once, and
 * Request draws fresh keys for each connection and hands the sealed header to a Conn. The header
 * goes out either at once through SendRequest or as the prefix of the first write, and the
 * response header is read only when the first read needs it. Two atomic flags record these
 * one-time steps. PacketConn maps each datagram to one chunk of such a Conn.
 */
#include "kernel/transport/vmess/codec/client.h"

#include <chrono>
#include <cstring>

#include "kernel/common/utils/uuid.h"
#include "kernel/transport/vmess/codec/xudp.h"

namespace zelk::vmess::codec {
namespace {

// The packet flag is set for CommandUDP alone, so an XUDP stream, opened with CommandMux, is
// framed like a TCP one.
BodyParams RequestBody(const RequestHeader& h) {
  return {h.security, h.option, h.body_key, h.body_iv, h.command == CommandUDP};
}

// Shares security and options with the request body, but runs under the response key and IV that
// ResponseKeysFor derives from the request.
BodyParams ResponseBody(const RequestHeader& h, bool aead) {
  auto k = ResponseKeysFor(h, aead);
  return {h.security, h.option, k.key, k.iv, h.command == CommandUDP};
}

// Wall-clock seconds rather than a monotonic count, because the value is sealed into a header that
// another machine reads.
int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A stream that ends inside the response header is no clean end of the connection.
Error ResponseError(const Error& cause) {
  std::string msg = "vmess: failed to read response header: " + cause.Message();
  if (cause.Kind() == ErrorKind::kEof) return Error::Wrap(std::move(msg), ErrorKind::kUnexpectedEof, cause);
  return Error::Wrap(std::move(msg), cause);
}

}  // namespace

// The connection is copied, not moved, into the base, the writer and the reader, so all three work
// on the same one. The header h is used only during construction; what later calls need from it is
// kept in members.
Conn::Conn(netio::ConnPtr conn, std::vector<std::byte> request, const RequestHeader& h, bool aead)
    : WrappedConn(conn),
      request_(std::move(request)),
      response_auth_(h.response_auth),
      security_(h.security),
      aead_(aead),
      keys_(ResponseKeysFor(h, aead)),
      writer_(conn, RequestBody(h)),
      reader_(conn, ResponseBody(h, aead)) {}

netio::Task<Result<void>> Conn::RecvResponse() {
  // Sized for the longest AEAD response: 18 bytes of sealed length, then at most 255 + 4 header
  // bytes and a 16-byte tag, 293 in all. plain is a view into this array.
  std::array<std::byte, 18 + 255 + 4 + 16> head;
  std::span<std::byte> plain;
  if (aead_) {
    auto len_field = std::span(head).first(18);
    // ReadRaw leaves the body's legacy stream untouched; ReadExact would run it over bytes that do
    // not belong to it and put the body out of step.
    if (auto r = co_await reader_.ReadRaw(len_field); !r) co_return Fail(ResponseError(r.error()));
    auto n = OpenAEADResponseLength(keys_, len_field);
    if (!n) co_return Fail(n.error());
    // The upper bound keeps the sealed part inside head.
    if (*n < kResponseHead || *n > 255 + kResponseHead) co_return Fail(Error("vmess: invalid response header length"));
    auto sealed = std::span(head).subspan(18, *n + 16);
    if (auto r = co_await reader_.ReadRaw(sealed); !r) co_return Fail(ResponseError(r.error()));
    if (auto o = OpenAEADResponse(keys_, sealed); !o) co_return Fail(o.error());
    plain = sealed.first(*n);
  } else {
    // The header is in AES-128-CFB under the response keys; a legacy body goes on in that
    // same stream, any other body starts after it.
    std::optional<CfbStream> own;
    if (security_ != Security::kLegacy) own.emplace(keys_.key, keys_.iv, false);
    // Picks the cipher state to advance: without own, the reader's body stream decrypts the bytes
    // and stays positioned for the body; with own, they are read raw and decrypted here.
    auto read = [&](std::span<std::byte> p) -> netio::Task<Result<void>> {
      if (!own) co_return co_await reader_.ReadExact(p);
      auto r = co_await reader_.ReadRaw(p);
      if (r) own->Apply(p);
      co_return r;
    };
    plain = std::span(head).first(kResponseHead);
    if (auto r = co_await read(plain); !r) co_return Fail(ResponseError(r.error()));
    // A command's data follows; the client acts on none of them.
    if (size_t m = size_t(uint8_t(plain[3])); plain[2] != std::byte{0} && m > 0) {
      // The bytes must still be consumed, or the body would start at the wrong offset. Their count
      // is one byte, so at most 255 follow.
      if (auto r = co_await read(std::span(head).subspan(kResponseHead, m)); !r)
        co_return Fail(ResponseError(r.error()));
    }
  }
  // The peer must echo the random byte Request placed in this request's header; another value
  // means the reply does not belong to it.
  if (uint8_t(plain[0]) != response_auth_) co_return Fail(Error("vmess: unexpected response header"));
  // Set only after the whole header has been accepted; the release store pairs with the acquire
  // loads in Read, ReadChunk and WaitReadable.
  received_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (!received_.load(std::memory_order_acquire))
    if (auto r = co_await RecvResponse(); !r) co_return Fail(r.error());
  co_return co_await reader_.Read(p);
}

netio::Task<Result<void>> Conn::WaitReadable() {
  // Bytes already read ahead would not make the connection readable again, so waiting on it could
  // stall while data is at hand.
  if (reader_.Holds()) co_return Result<void>{};
  auto w = co_await conn_->WaitReadable();
  if (!w && !received_.load(std::memory_order_acquire)) co_return Fail(ResponseError(w.error()));
  co_return w;
}

netio::Task<Result<buf::Buffer>> Conn::ReadChunk() {
  if (!received_.load(std::memory_order_acquire))
    if (auto r = co_await RecvResponse(); !r) co_return Fail(r.error());
  co_return co_await reader_.ReadChunkBuffer();
}

// Sends the header by itself, ahead of any payload. On failure the request is kept and sent_ stays
// false.
netio::Task<Result<void>> Conn::SendRequest() {
  if (auto w = co_await conn_->Write(request_); !w) co_return Fail(w.error());
  request_.clear();
  sent_.store(true, std::memory_order_release);
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  // An empty write sends nothing, so a request that is still waiting goes on waiting for real
  // payload.
  if (p.empty()) co_return 0;
  if (sent_.load(std::memory_order_acquire)) {
    if (auto w = co_await writer_.Write(p); !w) co_return Fail(w.error());
    co_return p.size();
  }
  auto w = co_await writer_.Write(p, request_);
  // Cleared and marked as sent even when the write failed, so a later call does not put the header
  // on the wire a second time.
  request_.clear();
  sent_.store(true, std::memory_order_release);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<void>> Conn::WriteChunk(std::span<const std::byte> p) {
  if (sent_.load(std::memory_order_acquire)) co_return co_await writer_.WriteChunk(p);
  auto w = co_await writer_.WriteChunk(p, request_);
  request_.clear();
  sent_.store(true, std::memory_order_release);
  co_return w;
}

// The address is ignored: the destination was fixed in the request header when the stream was
// opened.
netio::Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr&) {
  if (auto w = co_await conn_->WriteChunk(p); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<netio::PacketConn::ReadResult>> PacketConn::ReadFrom(std::span<std::byte> p) {
  auto b = co_await conn_->ReadChunk();
  if (!b) co_return Fail(b.error());
  // The chunk has already been taken off the stream, so a datagram too large for p is dropped, not
  // kept for a retry.
  if (b->Len() > p.size()) co_return Fail(ErrShortBuffer());
  std::memcpy(p.data(), b->Bytes().data(), b->Len());
  co_return ReadResult{b->Len(), raddr_};
}

// Hands over the pooled buffer itself, which spares the copy and the size limit of ReadFrom.
netio::Task<Result<packet::EnhancePacketConn::Datagram>> PacketConn::WaitReadFrom() {
  auto b = co_await conn_->ReadChunk();
  if (!b) co_return Fail(b.error());
  co_return Datagram{std::move(*b), raddr_};
}

Result<std::shared_ptr<const Client>> Client::New(std::string_view user_id, std::string_view security, int alter_id,
                                                  ClientOptions options) {
  Security s;
  bool zero = false;
  if (security == "auto" || security == "aes-128-gcm") {
    s = Security::kAes128Gcm;
  } else if (security == "chacha20-poly1305") {
    s = Security::kChacha20Poly1305;
  } else if (security == "aes-128-cfb") {
    s = Security::kLegacy;
  } else if (security == "none") {
    s = Security::kNone;
  } else if (security == "zero") {
    s = Security::kNone;
    // Shares kNone with "none"; only this flag tells them apart, and Options uses it to drop
    // chunking for TCP.
    zero = true;
  } else {
    return Fail(Error("vmess: unsupported security type: " + std::string(security)));
  }
  // A negative count becomes 0, which selects the AEAD header in Request.
  if (alter_id < 0) alter_id = 0;
  if (!options.now) options.now = SystemNow;
  return std::shared_ptr<const Client>(
      new Client(NewUser(utils::UUIDMap(user_id), alter_id), s, zero, alter_id, std::move(options)));
}

uint8_t Client::Options(uint8_t command) const {
  // "zero" sends the stream bare; datagrams keep their chunks, or nothing would bound them.
  if (zero_) return command == CommandTCP ? 0 : OptionChunkStream;
  uint8_t o = OptionChunkStream;
  bool aead = security_ == Security::kAes128Gcm || security_ == Security::kChacha20Poly1305;
  if (aead || security_ == Security::kNone) o |= OptionChunkMasking;
  // Padding lengths come from the masking's SHAKE128 stream, so padding is granted only with
  // masking. With aes-128-cfb, neither it nor authenticated length is set even if requested,
  // leaving OptionChunkStream alone.
  if (options_.global_padding && (o & OptionChunkMasking)) o |= OptionGlobalPadding;
  if (options_.authenticated_length && aead) o |= OptionAuthenticatedLength;
  return o;
}

// Sends nothing itself. The header and the Conn are built from the same h, so the body keys
// announced to the server are those the writer uses.
std::shared_ptr<Conn> Client::Request(netio::ConnPtr conn, uint8_t command, const netio::Addr& dst) const {
  RequestHeader h;
  RandomBytes(h.body_iv);
  RandomBytes(h.body_key);
  std::byte v[2];
  RandomBytes(v);
  h.response_auth = uint8_t(v[0]);
  h.option = Options(command);
  h.security = security_;
  h.command = command;
  h.dst = dst;
  auto command_part = EncodeCommand(h, uint8_t(v[1]) % 16);
  int64_t now = options_.now();
  std::vector<std::byte> request;
  bool aead = alter_id_ == 0;
  if (aead) {
    request = SealAEADHeader(user_.cmd_key, command_part, now);
  } else {
    // Any of the user's ids, at a time up to 30 s off, as servers of this form expect.
    std::byte r[2];
    RandomBytes(r);
    // Index 0 stands for the main id. With 4 alter ids, a random byte of 13 gives 13 % 5 = 3,
    // which picks alter_ids[2].
    size_t pick = size_t(uint8_t(r[0])) % (user_.alter_ids.size() + 1);
    const utils::UUID& id = pick == 0 ? user_.id : user_.alter_ids[pick - 1];
    // The remainder is 0 to 60, so the shift runs from -30 to +30: a byte of 200 gives 200 % 61 =
    // 17, hence now - 13.
    int64_t ts = now + int64_t(uint8_t(r[1]) % 61) - 30;
    request = SealLegacyHeader(user_, id, command_part, ts);
  }
  return std::make_shared<Conn>(std::move(conn), std::move(request), h, aead);
}

std::shared_ptr<Conn> Client::EarlyConn(netio::ConnPtr conn, const netio::Addr& dst) const {
  return Request(std::move(conn), CommandTCP, dst);
}

// conn and dst are taken by value because the coroutine may suspend, and a reference could outlive
// the caller's object.
netio::Task<Result<netio::ConnPtr>> Client::DialConn(netio::ConnPtr conn, netio::Addr dst) const {
  auto c = EarlyConn(std::move(conn), dst);
  if (auto s = co_await c->SendRequest(); !s) co_return Fail(s.error());
  co_return netio::ConnPtr(std::move(c));
}

std::shared_ptr<PacketConn> Client::EarlyPacketConn(netio::ConnPtr conn, const netio::Addr& dst) const {
  return std::make_shared<PacketConn>(Request(std::move(conn), CommandUDP, dst), dst);
}

netio::Task<Result<packet::EnhancePacketConnPtr>> Client::DialPacketConn(netio::ConnPtr conn, netio::Addr dst) const {
  auto pc = EarlyPacketConn(std::move(conn), dst);
  // Success means only that the header was written; a refusal by the server shows up at the first
  // read.
  if (auto s = co_await pc->Stream()->SendRequest(); !s) co_return Fail(s.error());
  co_return packet::EnhancePacketConnPtr(std::move(pc));
}

packet::EnhancePacketConnPtr Client::EarlyXUDPConn(netio::ConnPtr conn, const netio::Addr& dst, GlobalID id) const {
  return std::make_shared<XUDPPacketConn>(Request(std::move(conn), CommandMux, dst), dst, id);
}

netio::Task<Result<packet::EnhancePacketConnPtr>> Client::DialXUDPConn(netio::ConnPtr conn, netio::Addr dst,
                                                                       GlobalID id) const {
  // The request is sent on the bare Conn before XUDPPacketConn takes it over, so its first write
  // finds the header already gone.
  auto c = Request(std::move(conn), CommandMux, dst);
  if (auto s = co_await c->SendRequest(); !s) co_return Fail(s.error());
  co_return packet::EnhancePacketConnPtr(std::make_shared<XUDPPacketConn>(std::move(c), dst, id));
}

}  // namespace zelk::vmess::codec
