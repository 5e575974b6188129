/*
 * Turns the messages into bytes and back with two private helpers: Writer appends big-endian
 * integers and length-prefixed fields to a buffer, and Reader walks a view without passing its
 * end. The parsers of stream heads keep no state and start from the first byte on each call, so a
 * caller retries with a longer buffer until it gets a value and the number of bytes it took. A UDP
 * message arrives as a whole datagram, so there a short input is an error. FragUDPMessage cuts a
 * large message into views, and Defragger::Feed copies such pieces and joins them.
 */
#include "kernel/transport/hysteria/core/protocol.h"

#include <cstring>

#include <fmt/format.h>

namespace zelk::hysteria {

namespace {

// Wider integers are built from narrower ones, high half first, which gives big-endian output
// whatever the byte order of the host: U16(443) appends 01, then bb.
class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  // The size is checked before anything is written, so a refused value leaves the buffer as it was
  // and the 16-bit prefix cannot wrap. 65535 bytes still pass.
  bool Field(ByteView v) {
    if (v.size() > 0xFFFF) return false;
    U16(static_cast<uint16_t>(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
    return true;
  }
  bool Field(std::string_view v) { return Field(ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size())); }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads compare with Left() before they advance, so pos_ stays within in_ and Left() cannot wrap.
// Multi-byte reads check their full width up front: a failed one consumes nothing.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = in_[pos_++];
    return true;
  }
  bool U16(uint16_t& v) {
    uint8_t a, b;
    if (Left() < 2) return false;
    // The comma operator fixes the order, high byte first.
    U8(a), U8(b);
    v = static_cast<uint16_t>(a << 8 | b);
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t a, b;
    if (Left() < 4) return false;
    U16(a), U16(b);
    v = static_cast<uint32_t>(a) << 16 | b;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t a, b;
    if (Left() < 8) return false;
    U32(a), U32(b);
    v = static_cast<uint64_t>(a) << 32 | b;
    return true;
  }
  // Hands out a view into the input, valid only as long as the caller's bytes; Text copies
  // instead.
  bool Fixed(size_t n, ByteView& out) {
    if (Left() < n) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool Text(size_t n, std::string& out) {
    ByteView v;
    if (!Fixed(n, v)) return false;
    out.assign(reinterpret_cast<const char*>(v.data()), v.size());
    return true;
  }
  size_t Left() const { return in_.size() - pos_; }
  size_t Pos() const { return pos_; }
  ByteView Rest() const { return in_.subspan(pos_); }

 private:
  ByteView in_;
  size_t pos_ = 0;
};

Error TooLong() { return Error("hysteria: field too long"); }

// A head of `fixed` bytes whose last two are the length of what follows.
template <class T>
ParseResult<T> WithTail(ByteView in, size_t fixed, T value, std::string T::*tail) {
  // Too few bytes give an empty optional inside a success, not an error. With `fixed` = 19 the
  // length sits in bytes 17 and 18; a length of 5 then needs 24 bytes, and 24 is reported as
  // consumed.
  if (in.size() < fixed) return std::optional<Parsed<T>>();
  const size_t n = static_cast<size_t>(in[fixed - 2]) << 8 | in[fixed - 1];
  if (in.size() < fixed + n) return std::optional<Parsed<T>>();
  (value.*tail).assign(reinterpret_cast<const char*>(in.data() + fixed), n);
  return std::optional(Parsed<T>{std::move(value), fixed + n});
}

}  // namespace

Result<Bytes> EncodeClientHello(const ClientHello& h) {
  Writer w;
  w.U8(kProtocolVersion);
  w.U64(h.send_bps);
  w.U64(h.recv_bps);
  if (!w.Field(ByteView(h.auth))) return Fail(TooLong());
  return w.Take();
}

Result<Bytes> EncodeServerHello(const ServerHello& h) {
  Writer w;
  w.U8(h.ok ? 1 : 0);
  w.U64(h.send_bps);
  w.U64(h.recv_bps);
  if (!w.Field(std::string_view(h.message))) return Fail(TooLong());
  return w.Take();
}

Result<Bytes> EncodeClientRequest(const ClientRequest& r) {
  Writer w;
  w.U8(r.udp ? 1 : 0);
  if (!w.Field(std::string_view(r.host))) return Fail(TooLong());
  w.U16(r.port);
  return w.Take();
}

Result<Bytes> EncodeServerResponse(const ServerResponse& r) {
  Writer w;
  w.U8(r.ok ? 1 : 0);
  w.U32(r.udp_session_id);
  if (!w.Field(std::string_view(r.message))) return Fail(TooLong());
  return w.Take();
}

ParseResult<ClientHello> ParseClientHello(ByteView in) {
  Reader r(in);
  uint8_t version = 0;
  if (!r.U8(version)) return std::optional<Parsed<ClientHello>>();
  // Judged on the first byte alone, so another version is refused at once rather than waited for.
  if (version != kProtocolVersion) return Failf("hysteria: unsupported protocol version {}", version);
  ClientHello h;
  uint16_t n = 0;
  ByteView auth;
  if (!r.U64(h.send_bps) || !r.U64(h.recv_bps) || !r.U16(n) || !r.Fixed(n, auth)) {
    return std::optional<Parsed<ClientHello>>();
  }
  h.auth.assign(auth.begin(), auth.end());
  return std::optional(Parsed<ClientHello>{std::move(h), r.Pos()});
}

ParseResult<ServerHello> ParseServerHello(ByteView in) {
  Reader r(in);
  ServerHello h;
  uint8_t ok = 0;
  // Covers the 17 bytes before the length. WithTail reads the length from `in` itself and does not
  // depend on the Reader's position.
  if (!r.U8(ok) || !r.U64(h.send_bps) || !r.U64(h.recv_bps)) return std::optional<Parsed<ServerHello>>();
  h.ok = ok == 1;
  return WithTail(in, kHelloHeadSize, std::move(h), &ServerHello::message);
}

ParseResult<ClientRequest> ParseClientRequest(ByteView in) {
  Reader r(in);
  ClientRequest q;
  uint8_t udp = 0;
  uint16_t n = 0;
  // The host's length stands in the middle of this head and the port follows the host, so WithTail
  // does not fit here.
  if (!r.U8(udp) || !r.U16(n) || !r.Text(n, q.host) || !r.U16(q.port)) return std::optional<Parsed<ClientRequest>>();
  q.udp = udp == 1;
  return std::optional(Parsed<ClientRequest>{std::move(q), r.Pos()});
}

ParseResult<ServerResponse> ParseServerResponse(ByteView in) {
  Reader r(in);
  ServerResponse s;
  uint8_t ok = 0;
  if (!r.U8(ok) || !r.U32(s.udp_session_id)) return std::optional<Parsed<ServerResponse>>();
  s.ok = ok == 1;
  return WithTail(in, kResponseHeadSize, std::move(s), &ServerResponse::message);
}

UDPMessage::UDPMessage(const UDPMessage& o)
    : session_id(o.session_id),
      host(o.host),
      port(o.port),
      msg_id(o.msg_id),
      frag_id(o.frag_id),
      frag_count(o.frag_count),
      owned(o.owned) {
  // Copying the view unchanged would leave it pointing into the other object's storage. A view of
  // outside bytes is kept, and those bytes must then outlive the copy too.
  data = !o.owned.empty() && o.data.data() == o.owned.data() ? ByteView(owned) : o.data;
}

UDPMessage& UDPMessage::operator=(const UDPMessage& o) {
  // The copy constructor rebinds the view, and the move then takes over the vector's storage, so
  // the view stays right.
  if (this != &o) *this = UDPMessage(o);
  return *this;
}

// The fixed parts add up to 4 + 2 + 2 + 2 + 1 + 1 + 2 = 14 bytes, which is kUDPHeadSize. A change
// of layout must also be made in Unpack and in that constant, because FragUDPMessage sizes its
// pieces by it.
Bytes UDPMessage::Pack() const {
  Writer w;
  w.U32(session_id);
  (void)w.Field(std::string_view(host));  // hosts come from addresses: far below 64 KiB
  w.U16(port);
  w.U16(msg_id);
  w.U8(frag_id);
  w.U8(frag_count);
  (void)w.Field(data);
  return w.Take();
}

Result<UDPMessage> Unpack(ByteView datagram) {
  Reader r(datagram);
  UDPMessage m;
  uint16_t host_len = 0, data_len = 0;
  if (!r.U32(m.session_id) || !r.U16(host_len) || !r.Text(host_len, m.host) || !r.U16(m.port) || !r.U16(m.msg_id) ||
      !r.U8(m.frag_id) || !r.U8(m.frag_count) || !r.U16(data_len)) {
    return Fail(Error("hysteria: short UDP message"));
  }
  if (data_len != r.Left()) return Fail(Error("invalid data length"));
  // Still a view: the datagram must outlive the message unless the bytes are copied, as Feed does
  // for fragments.
  m.data = r.Rest();
  return m;
}

Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t max) {
  std::vector<UDPMessage> out;
  auto copy = [&m](ByteView data) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.host = m.host;
    f.port = m.port;
    f.msg_id = m.msg_id;
    f.data = data;
    return f;
  };
  if (m.Size() <= max) {
    out.push_back(copy(m.data));
    out.back().frag_id = m.frag_id;
    out.back().frag_count = m.frag_count;
    return out;
  }
  // Also keeps the subtraction below from wrapping and the division from dividing by zero.
  if (max <= m.HeaderSize()) return Failf("hysteria: no room for UDP data in {} bytes", max);
  const size_t room = max - m.HeaderSize();
  // Rounds up: 2500 bytes with room for 1000 give 3499 / 1000 = 3 pieces, of 1000, 1000 and 500.
  // The limit of 255 is what the one-byte frag_count can hold.
  const size_t count = (m.data.size() + room - 1) / room;
  if (count > 255) return Failf("hysteria: a UDP message of {} bytes needs more than 255 fragments", m.data.size());
  for (size_t i = 0; i * room < m.data.size(); ++i) {
    const size_t end = std::min((i + 1) * room, m.data.size());
    out.push_back(copy(m.data.subspan(i * room, end - i * room)));
    out.back().frag_id = static_cast<uint8_t>(i);
    out.back().frag_count = static_cast<uint8_t>(count);
  }
  return out;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.frag_count < 2) return m;
  if (m.frag_id >= m.frag_count) return std::nullopt;
  // A new message id takes over the slot and discards an unfinished message. frag_count is at
  // least 2 here, so the first fragment cannot complete one.
  if (m.msg_id != msg_id_) {
    msg_id_ = m.msg_id;
    frags_.assign(m.frag_count, std::nullopt);
    const size_t at = m.frag_id;
    // The fragment's bytes live in its datagram: keep a copy.
    m.owned.assign(m.data.begin(), m.data.end());
    m.data = m.owned;
    frags_[at] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // The first fragment seen set the size of the slot, so an index beyond it is dropped even if
  // this fragment claims a larger count. A filled place is a duplicate.
  if (m.frag_id >= frags_.size() || frags_[m.frag_id]) return std::nullopt;
  const size_t at = m.frag_id;
  m.owned.assign(m.data.begin(), m.data.end());
  m.data = m.owned;
  frags_[at] = std::move(m);
  if (++count_ != frags_.size()) return std::nullopt;
  UDPMessage whole;
  const UDPMessage& last = *frags_[at];
  whole.session_id = last.session_id;
  whole.host = last.host;
  whole.port = last.port;
  whole.msg_id = last.msg_id;
  for (const auto& f : frags_) whole.owned.insert(whole.owned.end(), f->data.begin(), f->data.end());
  // Set only after the last insert, since a growing vector may move its storage and leave an
  // earlier view dangling.
  whole.data = whole.owned;
  // The slot keeps the fragments, so late duplicates of this message are dropped.
  return whole;
}

}  // namespace zelk::hysteria
