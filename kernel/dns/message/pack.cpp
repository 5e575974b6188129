// Writing a message: names are compressed against every earlier name written in a position
// where RFC 3597 allows compression; Truncate reuses the same writer to find how many records
// fit a size.
#include <unordered_map>

#include <fmt/format.h>

#include "kernel/dns/message/message.h"
#include "kernel/dns/message/name.h"

namespace zelk::dns::message {
namespace {

// A compression pointer keeps 14 bits for the offset below its two marker bits, so a name that
// starts past 16383 cannot be pointed at.
constexpr size_t kMaxPointer = 0x3FFF;

// Gathers the call operators of several lambdas into one object, so std::visit picks the lambda by
// the alternative held, and an alternative without a lambda fails to compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

class Writer {
 public:
  // Both numbers belong together, because names_ holds offsets into buf_. Rolling back to a mark
  // makes every later mark invalid.
  struct Mark {
    size_t size;
    size_t names;
  };

  Mark GetMark() const { return {buf_.size(), added_.size()}; }
  // Forgets everything written since the mark, compression targets included.
  void Rollback(Mark m) {
    buf_.resize(m.size);
    // A suffix is added only after a failed lookup, so each key in added_ is unique and popping
    // from the back erases exactly the targets made since the mark. A target left behind would
    // point at bytes that are gone.
    while (added_.size() > m.names) {
      names_.erase(added_.back());
      added_.pop_back();
    }
  }
  size_t Size() const { return buf_.size(); }
  std::vector<std::byte> Take() { return std::move(buf_); }

  void U8(uint8_t v) { buf_.push_back(static_cast<std::byte>(v)); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  // Overwrites bytes already written, so at + 1 must be below Size().
  void PutU16At(size_t at, uint16_t v) {
    buf_[at] = static_cast<std::byte>(v >> 8);
    buf_[at + 1] = static_cast<std::byte>(v);
  }
  void Bytes(std::span<const std::byte> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Text(std::string_view s) {
    for (char c : s) U8(static_cast<uint8_t>(c));
  }

  Result<void> Name(std::string_view name, bool compress) {
    auto labels = detail::SplitName(name);
    if (!labels) return Fail(labels.error());
    for (size_t i = 0; i < labels->size(); ++i) {
      std::string suffix;
      if (compress) {
        for (size_t j = i; j < labels->size(); ++j) {
          // The length byte before each label keeps keys unambiguous: a label containing a dot
          // cannot be mistaken for two labels.
          suffix.push_back(static_cast<char>((*labels)[j].size()));
          suffix += (*labels)[j];
        }
        if (auto it = names_.find(suffix); it != names_.end()) {
          U16(static_cast<uint16_t>(0xC000 | it->second));
          return {};
        }
        // The size of the buffer is the offset where this suffix is about to start, so it must be
        // recorded before the label is written. Past the pointer range the name is still written,
        // only not remembered.
        if (buf_.size() <= kMaxPointer) {
          names_.emplace(suffix, static_cast<uint16_t>(buf_.size()));
          added_.push_back(std::move(suffix));
        }
      }
      U8(static_cast<uint8_t>((*labels)[i].size()));
      Text((*labels)[i]);
    }
    // Ends a name written out in full. The pointer branch returns earlier because its target
    // brings its own ending.
    U8(0);
    return {};
  }

 private:
  std::vector<std::byte> buf_;
  std::unordered_map<std::string, uint16_t> names_;  // wire form of a name suffix -> offset
  std::vector<std::string> added_;                   // names_ keys in insertion order
};

// The alternative of RData that carries a type's data.
size_t DataIndex(uint16_t rtype) {
  switch (rtype) {
    case type::A:
      return 1;
    case type::AAAA:
      return 2;
    case type::NS:
    case type::CNAME:
    case type::PTR:
      return 3;
    case type::MX:
      return 4;
    case type::TXT:
      return 5;
    case type::SOA:
      return 6;
    case type::SRV:
      return 7;
    default:
      return 0;
  }
}

Result<void> WriteData(Writer& w, const RR& rr) {
  // Without this check a record could announce one type and carry the layout of another. It also
  // refuses raw bytes under a type that has its own structure, such as A.
  if (rr.data.index() != DataIndex(rr.rtype)) {
    return Fail(Error(fmt::format("dns: record data does not match type {}", rr.rtype)));
  }
  return std::visit(Overload{
                        [&](const RawData& d) -> Result<void> {
                          w.Bytes(d.bytes);
                          return {};
                        },
                        [&](const AData& d) -> Result<void> {
                          for (uint8_t b : d.addr) w.U8(b);
                          return {};
                        },
                        [&](const AAAAData& d) -> Result<void> {
                          for (uint8_t b : d.addr) w.U8(b);
                          return {};
                        },
                        [&](const NameData& d) { return w.Name(d.name, true); },
                        [&](const MXData& d) {
                          w.U16(d.preference);
                          return w.Name(d.exchange, true);
                        },
                        [&](const TXTData& d) -> Result<void> {
                          for (const auto& t : d.texts) {
                            // The length goes into one byte, so 256 would be written as 0. The
                            // limit holds for each text; their sum is checked in WriteRecordTail.
                            if (t.size() > 255) return Fail(Error("dns: TXT text longer than 255 bytes"));
                            w.U8(static_cast<uint8_t>(t.size()));
                            w.Text(t);
                          }
                          return {};
                        },
                        [&](const SOAData& d) -> Result<void> {
                          if (auto r = w.Name(d.mname, true); !r) return r;
                          if (auto r = w.Name(d.rname, true); !r) return r;
                          w.U32(d.serial);
                          w.U32(d.refresh);
                          w.U32(d.retry);
                          w.U32(d.expire);
                          w.U32(d.minimum);
                          return {};
                        },
                        // RFC 2782 forbids compressing the target.
                        [&](const SRVData& d) {
                          w.U16(d.priority);
                          w.U16(d.weight);
                          w.U16(d.port);
                          return w.Name(d.target, false);
                        },
                    },
                    rr.data);
}

// Writes the type, class, TTL and data of a record whose owner name is already written.
template <class Body>
Result<void> WriteRecordTail(Writer& w, uint16_t rtype, uint16_t rclass, uint32_t ttl, Body&& body) {
  w.U16(rtype);
  w.U16(rclass);
  w.U32(ttl);
  size_t len_at = w.Size();
  // The length is unknown until the body has run, since compression decides how long names become,
  // so a zero holds its place. For an A record with len_at 40, the size ends at 46 and 46 - 40 - 2
  // gives 4.
  w.U16(0);
  // A failed body leaves its partial bytes and the zero length behind, so callers must give up the
  // writer.
  if (auto r = body(); !r) return r;
  size_t len = w.Size() - len_at - 2;
  if (len > 0xFFFF) return Fail(Error("dns: record data longer than 65535 bytes"));
  w.PutU16At(len_at, static_cast<uint16_t>(len));
  return {};
}

Result<void> WriteRR(Writer& w, const RR& rr) {
  if (auto r = w.Name(rr.name, true); !r) return r;
  return WriteRecordTail(w, rr.rtype, rr.rclass, rr.ttl, [&] { return WriteData(w, rr); });
}

Result<void> WriteEdns(Writer& w, const Edns0& e) {
  w.U8(0);  // root owner name
  // OPT reuses the TTL for flags and the class for the UDP size. Extended rcode 1, version 0 and
  // dnssec_ok give 0x01008000; masking z to 15 bits keeps it off the dnssec_ok bit.
  uint32_t ttl =
      (uint32_t{e.extended_rcode} << 24) | (uint32_t{e.version} << 16) | (e.dnssec_ok ? 0x8000u : 0u) | (e.z & 0x7fffu);
  return WriteRecordTail(w, type::OPT, e.udp_size, ttl, [&]() -> Result<void> {
    for (const auto& o : e.options) {
      if (o.data.size() > 0xFFFF) return Fail(Error("dns: EDNS0 option longer than 65535 bytes"));
      w.U16(o.code);
      w.U16(static_cast<uint16_t>(o.data.size()));
      w.Bytes(o.data);
    }
    return {};
  });
}

size_t EdnsSize(const Edns0& e) {
  // Must match WriteEdns: 1 byte of owner name, 2 of type, 2 of class, 4 of TTL and 2 of length.
  // Each option adds 4 for its code and length, so one option with 8 bytes of data makes 23 in
  // all.
  size_t n = 11;
  for (const auto& o : e.options) n += 4 + o.data.size();
  return n;
}

// Runs before WriteHeader so that the 16-bit counts there lose nothing. The EDNS0 record takes one
// place in the additional count.
Result<void> CheckSections(const Msg& m) {
  size_t additional = m.additional.size() + (m.edns ? 1 : 0);
  if (m.question.size() > 0xFFFF || m.answer.size() > 0xFFFF || m.authority.size() > 0xFFFF || additional > 0xFFFF) {
    return Fail(Error("dns: more than 65535 entries in a section"));
  }
  for (const auto& rr : m.additional) {
    if (rr.rtype == type::OPT) return Fail(Error("dns: OPT record outside the EDNS0 field"));
  }
  return {};
}

void WriteHeader(Writer& w, const Msg& m) {
  const Header& h = m.header;
  w.U16(h.id);
  w.U8(static_cast<uint8_t>((h.response ? 0x80 : 0) | ((h.opcode & 0x0F) << 3) | (h.authoritative ? 0x04 : 0) |
                            (h.truncated ? 0x02 : 0) | (h.recursion_desired ? 0x01 : 0)));
  // Only the low four bits of the response code fit here; the upper eight travel in the OPT
  // record.
  w.U8(static_cast<uint8_t>((h.recursion_available ? 0x80 : 0) | (h.zero ? 0x40 : 0) |
                            (h.authenticated_data ? 0x20 : 0) | (h.checking_disabled ? 0x10 : 0) | (h.rcode & 0x0F)));
  w.U16(static_cast<uint16_t>(m.question.size()));
  w.U16(static_cast<uint16_t>(m.answer.size()));
  w.U16(static_cast<uint16_t>(m.authority.size()));
  w.U16(static_cast<uint16_t>(m.additional.size() + (m.edns ? 1 : 0)));
}

Result<void> WriteQuestions(Writer& w, const Msg& m) {
  for (const auto& q : m.question) {
    if (auto r = w.Name(q.name, true); !r) return r;
    w.U16(q.qtype);
    w.U16(q.qclass);
  }
  return {};
}

}  // namespace

Result<std::vector<std::byte>> Pack(const Msg& msg) {
  if (auto r = CheckSections(msg); !r) return Fail(r.error());
  Writer w;
  WriteHeader(w, msg);
  if (auto r = WriteQuestions(w, msg); !r) return Fail(r.error());
  for (const auto* section : {&msg.answer, &msg.authority, &msg.additional}) {
    for (const auto& rr : *section) {
      if (auto r = WriteRR(w, rr); !r) return Fail(r.error());
    }
  }
  // OPT goes out last, as the extra additional record that WriteHeader counted.
  if (msg.edns) {
    if (auto r = WriteEdns(w, *msg.edns); !r) return Fail(r.error());
  }
  if (w.Size() > kMaxMsgSize) return Fail(Error("dns: message longer than 65535 bytes"));
  return w.Take();
}

// Drops whole records from the end until the message fits. Header and questions stay even if they
// alone exceed the size. A write can fail only before the first cut, so on failure msg is
// unchanged.
Result<void> Truncate(Msg& msg, size_t size) {
  if (auto r = CheckSections(msg); !r) return Fail(r.error());
  Writer w;
  WriteHeader(w, msg);
  if (auto r = WriteQuestions(w, msg); !r) return Fail(r.error());
  const size_t reserved = msg.edns ? EdnsSize(*msg.edns) : 0;
  std::vector<RR>* sections[3] = {&msg.answer, &msg.authority, &msg.additional};
  bool cut = false;
  for (int s = 0; s < 3; ++s) {
    auto& records = *sections[s];
    size_t keep = records.size();
    if (cut) {
      // After the first record that does not fit, everything later goes too, even a smaller record
      // that would fit.
      keep = 0;
    } else {
      for (size_t i = 0; i < records.size(); ++i) {
        auto mark = w.GetMark();
        if (auto r = WriteRR(w, records[i]); !r) return Fail(r.error());
        // With a size of 512 and an OPT record without options, 11 bytes are reserved and records
        // may reach byte 501.
        if (w.Size() + reserved > size) {
          w.Rollback(mark);
          keep = i;
          cut = true;
          break;
        }
      }
    }
    // RFC 2181 9: TC means the answer or authority section is incomplete; dropped
    // additional records do not set it.
    if (keep < records.size() && s < 2) msg.header.truncated = true;
    // Names are compressed only against earlier ones, so dropping the tail leaves the sizes
    // measured here valid for Pack.
    records.resize(keep);
  }
  return {};
}

}  // namespace zelk::dns::message
