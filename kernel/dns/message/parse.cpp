// Reading a message from the wire: every read is bounded by the bytes present, and typed
// record data must use exactly its declared length.
#include <cstring>

#include <fmt/format.h>

#include "kernel/dns/message/message.h"
#include "kernel/dns/message/name.h"

namespace zelk::dns::message {
namespace {

// A cursor over the message. U8, U16, U32 and Bytes check nothing themselves: callers must first
// compare the size they need with Left() or with the end of the record.
class Reader {
 public:
  explicit Reader(std::span<const std::byte> msg) : msg_(msg) {}

  size_t Offset() const { return off_; }
  size_t Left() const { return msg_.size() - off_; }
  std::span<const std::byte> Whole() const { return msg_; }

  uint8_t U8() { return static_cast<uint8_t>(msg_[off_++]); }
  uint16_t U16() {
    // The first byte is read in its own statement because C++ does not fix the order in which the
    // operands of | are evaluated; in one expression the bytes could swap. U32 does the same with
    // its halves.
    uint16_t v = static_cast<uint16_t>((U8() << 8));
    return static_cast<uint16_t>(v | U8());
  }
  uint32_t U32() {
    uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  std::span<const std::byte> Bytes(size_t n) {
    // This is a view into the message, not a copy, so whatever outlives the message must copy it.
    auto s = msg_.subspan(off_, n);
    off_ += n;
    return s;
  }
  // Takes the whole message because compression pointers count from its start.
  Result<std::string> Name() { return detail::ReadName(msg_, off_); }

 private:
  std::span<const std::byte> msg_;
  size_t off_ = 0;
};

Error BadData(uint16_t rtype) {
  const char* what = "record";
  switch (rtype) {
    case type::A:
      what = "A";
      break;
    case type::AAAA:
      what = "AAAA";
      break;
    case type::NS:
      what = "NS";
      break;
    case type::CNAME:
      what = "CNAME";
      break;
    case type::PTR:
      what = "PTR";
      break;
    case type::MX:
      what = "MX";
      break;
    case type::TXT:
      what = "TXT";
      break;
    case type::SOA:
      what = "SOA";
      break;
    case type::SRV:
      what = "SRV";
      break;
    case type::OPT:
      what = "OPT";
      break;
    default:
      break;
  }
  return Error(fmt::format("dns: bad {} record data", what));
}

// The data of one record, which occupies exactly [r.Offset(), end). Names inside it may point
// anywhere earlier in the message.
Result<RData> ReadData(Reader& r, uint16_t rtype, size_t end) {
  auto fixed = [&](size_t n) { return end - r.Offset() == n; };
  auto name = [&]() -> Result<std::string> {
    auto n = r.Name();
    // Reading a name is limited by the message, not by this record, so it could run into the next
    // one. Refusing that here also keeps the later end - r.Offset() from wrapping below zero.
    if (n && r.Offset() > end) return Fail(BadData(rtype));
    return n;
  };
  auto done = [&](RData d) -> Result<RData> {
    // Refuses bytes left over after the last name, so the declared length must match exactly.
    if (r.Offset() != end) return Fail(BadData(rtype));
    return d;
  };
  switch (rtype) {
    case type::A: {
      if (!fixed(4)) return Fail(BadData(rtype));
      AData d;
      std::memcpy(d.addr.data(), r.Bytes(4).data(), 4);
      return d;
    }
    case type::AAAA: {
      if (!fixed(16)) return Fail(BadData(rtype));
      AAAAData d;
      std::memcpy(d.addr.data(), r.Bytes(16).data(), 16);
      return d;
    }
    case type::NS:
    case type::CNAME:
    case type::PTR: {
      auto n = name();
      if (!n) return Fail(n.error());
      return done(NameData{std::move(*n)});
    }
    case type::MX: {
      // Two bytes of preference and at least one for the name, since the root name is a single
      // zero byte.
      if (end - r.Offset() < 3) return Fail(BadData(rtype));
      MXData d;
      d.preference = r.U16();
      auto n = name();
      if (!n) return Fail(n.error());
      d.exchange = std::move(*n);
      return done(std::move(d));
    }
    case type::TXT: {
      TXTData d;
      while (r.Offset() < end) {
        size_t len = r.U8();
        // With 5 bytes of data and a first byte of 4, exactly 4 remain and the text fits; a first
        // byte of 5 fails. Empty data gives a record without texts.
        if (end - r.Offset() < len) return Fail(BadData(rtype));
        auto b = r.Bytes(len);
        d.texts.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return d;
    }
    case type::SOA: {
      SOAData d;
      auto m = name();
      if (!m) return Fail(m.error());
      auto rn = name();
      if (!rn) return Fail(rn.error());
      // Five 32-bit numbers must fill the rest exactly, which is why this case does without
      // done().
      if (end - r.Offset() != 20) return Fail(BadData(rtype));
      d.mname = std::move(*m);
      d.rname = std::move(*rn);
      d.serial = r.U32();
      d.refresh = r.U32();
      d.retry = r.U32();
      d.expire = r.U32();
      d.minimum = r.U32();
      return d;
    }
    case type::SRV: {
      // Three 16-bit numbers and at least one byte of name.
      if (end - r.Offset() < 7) return Fail(BadData(rtype));
      SRVData d;
      d.priority = r.U16();
      d.weight = r.U16();
      d.port = r.U16();
      auto n = name();
      if (!n) return Fail(n.error());
      d.target = std::move(*n);
      return done(std::move(d));
    }
    default: {
      // The bytes are copied as they stand, and names inside them are not expanded. An OPT record
      // outside the additional section also ends up here.
      auto b = r.Bytes(end - r.Offset());
      return RawData{std::vector<std::byte>(b.begin(), b.end())};
    }
  }
}

// The reverse of WriteEdns: a TTL of 0x01008000 gives extended rcode 1, version 0, dnssec_ok set
// and z 0.
Result<Edns0> ReadEdns(uint16_t rclass, uint32_t ttl, Reader& r, size_t end) {
  Edns0 e;
  e.udp_size = rclass;
  e.extended_rcode = static_cast<uint8_t>(ttl >> 24);
  e.version = static_cast<uint8_t>(ttl >> 16);
  e.dnssec_ok = (ttl & 0x8000) != 0;
  e.z = static_cast<uint16_t>(ttl & 0x7fff);
  while (r.Offset() < end) {
    if (end - r.Offset() < 4) return Fail(BadData(type::OPT));
    EdnsOption o;
    o.code = r.U16();
    size_t len = r.U16();
    if (end - r.Offset() < len) return Fail(BadData(type::OPT));
    auto b = r.Bytes(len);
    o.data.assign(b.begin(), b.end());
    e.options.push_back(std::move(o));
  }
  return e;
}

}  // namespace

Result<Msg> Parse(std::span<const std::byte> wire) {
  constexpr size_t kHeaderLen = 12;
  if (wire.size() < kHeaderLen) return Fail(Error("dns: message too short for header"));
  Reader r(wire);
  Msg m;
  m.header.id = r.U16();
  uint8_t b2 = r.U8();
  uint8_t b3 = r.U8();
  m.header.response = b2 & 0x80;
  m.header.opcode = (b2 >> 3) & 0x0F;
  m.header.authoritative = b2 & 0x04;
  m.header.truncated = b2 & 0x02;
  m.header.recursion_desired = b2 & 0x01;
  m.header.recursion_available = b3 & 0x80;
  m.header.zero = b3 & 0x40;
  m.header.authenticated_data = b3 & 0x20;
  m.header.checking_disabled = b3 & 0x10;
  m.header.rcode = b3 & 0x0F;
  // Question, answer, authority, additional, in wire order; hence sections[s] below pairs with
  // counts[s + 1].
  uint16_t counts[4];
  for (auto& c : counts) c = r.U16();

  // Counts are only trusted as far as the bytes go: each entry is read before the next one
  // is considered, and nothing is reserved from a count.
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    auto n = r.Name();
    if (!n) return Fail(n.error());
    if (r.Left() < 4) return Fail(Error("dns: truncated question"));
    q.name = std::move(*n);
    q.qtype = r.U16();
    q.qclass = r.U16();
    m.question.push_back(std::move(q));
  }
  std::vector<RR>* sections[3] = {&m.answer, &m.authority, &m.additional};
  for (int s = 0; s < 3; ++s) {
    for (uint16_t i = 0; i < counts[s + 1]; ++i) {
      auto n = r.Name();
      if (!n) return Fail(n.error());
      // Type 2, class 2, TTL 4 and data length 2 bytes.
      if (r.Left() < 10) return Fail(Error("dns: truncated record header"));
      RR rr;
      rr.name = std::move(*n);
      rr.rtype = r.U16();
      rr.rclass = r.U16();
      rr.ttl = r.U32();
      size_t len = r.U16();
      // Makes end a valid bound for ReadData and ReadEdns, which rely on it.
      if (r.Left() < len) return Fail(Error("dns: record data beyond message"));
      size_t end = r.Offset() + len;
      // The OPT record goes into m.edns and not into additional, so a parsed message passes
      // CheckSections when it is packed again.
      if (s == 2 && rr.rtype == type::OPT) {
        if (m.edns) return Fail(Error("dns: more than one OPT record"));
        if (rr.name != ".") return Fail(Error("dns: OPT record with a non-root name"));
        auto e = ReadEdns(rr.rclass, rr.ttl, r, end);
        if (!e) return Fail(e.error());
        m.edns = std::move(*e);
        continue;
      }
      auto d = ReadData(r, rr.rtype, end);
      if (!d) return Fail(d.error());
      rr.data = std::move(*d);
      sections[s]->push_back(std::move(rr));
    }
  }
  // Bytes after the last counted entry are ignored.
  return m;
}

}  // namespace zelk::dns::message
