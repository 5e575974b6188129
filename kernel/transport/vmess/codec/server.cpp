/*
 * Accepts VMess requests on a connection and carries the body both ways. Accept reads the auth id,
 * tries it as AEAD for each user and then, if allowed, as a legacy hash; a match leads to the
 * decoded command, a body reader and a ServerConn. The ServerConn derives its response keys from
 * that request and puts the response header in front of whatever it writes first. ServerPacketConn
 * maps datagrams onto the same chunks, and AuthIDFilter, shared by the Accept calls of a server,
 * refuses repeated AEAD ids.
 */
#include "kernel/transport/vmess/codec/server.h"

#include <chrono>
#include <cstring>

namespace zelk::vmess::codec {
namespace {

// The response keeps the request's security and options, but its key and iv come from
// ResponseKeysFor, which also depends on the header form.
BodyParams ServerResponseBody(const RequestHeader& h, bool aead) {
  auto k = ResponseKeysFor(h, aead);
  return {h.security, h.option, k.key, k.iv, h.command == CommandUDP};
}

int64_t ServerSystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// writer_ is built from header_, not `h`, which has been moved from by then. This relies on
// header_ being declared before writer_.
ServerConn::ServerConn(netio::ConnPtr conn, RequestHeader h, bool aead, BodyReader reader, size_t user)
    : WrappedConn(conn),
      header_(std::move(h)),
      aead_(aead),
      reader_(std::move(reader)),
      writer_(conn, ServerResponseBody(header_, aead)),
      user_(user) {}

// The address is ignored, since the request fixed the destination.
netio::Task<Result<size_t>> ServerPacketConn::WriteTo(std::span<const std::byte> p, const netio::Addr&) {
  if (auto w = co_await conn_->WriteChunk(p); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<netio::PacketConn::ReadResult>> ServerPacketConn::ReadFrom(std::span<std::byte> p) {
  auto b = co_await conn_->ReadChunk();
  if (!b) co_return Fail(b.error());
  // The chunk is already off the stream here, so a datagram too big for `p` is lost, but the next
  // read starts at the next chunk.
  if (b->Len() > p.size()) co_return Fail(ErrShortBuffer());
  std::memcpy(p.data(), b->Bytes().data(), b->Len());
  co_return ReadResult{b->Len(), raddr_};
}

netio::Task<Result<packet::EnhancePacketConn::Datagram>> ServerPacketConn::WaitReadFrom() {
  auto b = co_await conn_->ReadChunk();
  if (!b) co_return Fail(b.error());
  co_return Datagram{std::move(*b), raddr_};
}

size_t AuthIDFilter::Hash::operator()(const std::array<std::byte, kAuthIDSize>& id) const {
  // The ids are ciphertext: any eight of their bytes are already uniform.
  uint64_t h;
  std::memcpy(&h, id.data(), sizeof h);
  return static_cast<size_t>(h);
}

// With a window of W seconds, an id first seen at T can carry a time up to T+W and so pass the
// clock check until T+2W. Rotation moves it to previous_ and drops it only 2W or more later, so it
// is still known then. The lock covers rotation, lookup and insertion as one step.
bool AuthIDFilter::Check(const std::array<std::byte, kAuthIDSize>& id, int64_t now) {
  std::lock_guard l(mu_);
  if (now - rotated_ >= 2 * kTimeWindow) {
    previous_ = std::move(current_);
    current_.clear();
    rotated_ = now;
  }
  if (previous_.contains(id)) return false;
  return current_.insert(id).second;
}

// Call it only while responded_ is false: it sets the flag, and a second header would corrupt the
// body. With kLegacy security the header goes through the writer's own cipher stream, which the
// body continues; otherwise it gets a separate CFB stream.
std::vector<std::byte> ServerConn::ResponseHeader() {
  responded_ = true;
  std::vector<std::byte> head{std::byte(header_.response_auth), std::byte{0}, std::byte{0}, std::byte{0}};
  if (aead_) return SealAEADResponse(ResponseKeysFor(header_, true), head);
  auto k = ResponseKeysFor(header_, false);
  if (header_.security == Security::kLegacy) {
    writer_.StreamPrefix(head);
  } else {
    CfbStream(k.key, k.iv, true).Apply(head);
  }
  return head;
}

netio::Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> p) {
  std::vector<std::byte> head;
  // An empty `head` means the header has already gone; otherwise the writer sends it together with
  // this data.
  if (!responded_) head = ResponseHeader();
  if (auto w = co_await writer_.Write(p, head); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<void>> ServerConn::WriteChunk(std::span<const std::byte> p) {
  std::vector<std::byte> head;
  if (!responded_) head = ResponseHeader();
  co_return co_await writer_.WriteChunk(p, head);
}

netio::Task<Result<void>> ServerConn::WriteEnd() {
  std::vector<std::byte> head;
  if (!responded_) head = ResponseHeader();
  co_return co_await writer_.WriteEnd(head);
}

Server::Server(std::vector<User> users, bool allow_legacy, std::function<int64_t()> now)
    : users_(std::move(users)), allow_legacy_(allow_legacy), now_(now ? std::move(now) : ServerSystemNow) {}

netio::Task<Result<std::shared_ptr<ServerConn>>> Server::Accept(netio::ConnPtr conn) const {
  auto invalid = [] { return Error("vmess: invalid user"); };
  std::array<std::byte, kAuthIDSize> auth;
  if (auto r = co_await netio::ReadFull(*conn, auth); !r) co_return Fail(r.error());
  int64_t now = now_();
  for (size_t index = 0; index < users_.size(); ++index) {
    const User& u = users_[index];
    auto ts = OpenAuthID(u.cmd_key, auth.data());
    // Both ends of the window count as valid. An id that doesn't open or is out of time just moves
    // on to the next user.
    if (!ts || *ts < now - kTimeWindow || *ts > now + kTimeWindow) continue;
    // Checked after the key and the time match, so the filter holds only ids that could otherwise
    // be accepted again.
    if (!replays_->Check(auth, now)) co_return Fail(Error("vmess: replayed request"));
    // The first 18 bytes are the sealed length, 2 plus a 16-byte tag; the last 8 are the nonce for
    // both the length and the command.
    std::array<std::byte, 26> rest;
    if (auto r = co_await netio::ReadFull(*conn, rest); !r) co_return Fail(r.error());
    auto len = OpenAEADLength(u.cmd_key, auth.data(), rest.data() + 18, std::span(rest).first(18));
    if (!len) co_return Fail(len.error());
    std::vector<std::byte> sealed(*len + 16);
    if (auto r = co_await netio::ReadFull(*conn, sealed); !r) co_return Fail(r.error());
    if (auto o = OpenAEADCommand(u.cmd_key, auth.data(), rest.data() + 18, sealed); !o) co_return Fail(o.error());
    auto h = DecodeCommand(std::span(sealed).first(*len));
    if (!h) co_return Fail(h.error());
    BodyReader reader(conn, BodyParams{h->security, h->option, h->body_key, h->body_iv, h->command == CommandUDP});
    co_return std::make_shared<ServerConn>(conn, std::move(*h), true, std::move(reader), index);
  }
  if (!allow_legacy_) co_return Fail(invalid());
  for (size_t index = 0; index < users_.size(); ++index) {
    const User& u = users_[index];
    // A legacy id is a hash and holds no readable time, so every second of the window is hashed
    // for the user's id and alter ids until one matches.
    for (int64_t ts = now - kTimeWindow; ts <= now + kTimeWindow; ++ts) {
      bool match = LegacyHash(u.id, ts) == auth;
      for (size_t i = 0; !match && i < u.alter_ids.size(); ++i) match = LegacyHash(u.alter_ids[i], ts) == auth;
      if (!match) continue;
      auto cfb = LegacyHeaderDecrypter(u.cmd_key, ts);
      std::vector<std::byte> cmd(kCommandHead);
      if (auto r = co_await netio::ReadFull(*conn, cmd); !r) co_return Fail(r.error());
      // The same cipher object decrypts the head and then the tail, so its stream state carries
      // over; the order must stay.
      cfb.Apply(cmd);
      auto want = CommandLength(cmd);
      if (!want || *want < kCommandHead) co_return Fail(Error("vmess: invalid request header"));
      cmd.resize(*want);
      auto tail = std::span(cmd).subspan(kCommandHead);
      if (auto r = co_await netio::ReadFull(*conn, tail); !r) co_return Fail(r.error());
      cfb.Apply(tail);
      auto h = DecodeCommand(cmd);
      if (!h) co_return Fail(h.error());
      BodyReader reader(conn, BodyParams{h->security, h->option, h->body_key, h->body_iv, h->command == CommandUDP});
      co_return std::make_shared<ServerConn>(conn, std::move(*h), false, std::move(reader), index);
    }
  }
  co_return Fail(invalid());
}

}  // namespace zelk::vmess::codec
