/*
 * Turns Hysteria 2 messages into bytes or header fields and back, and cuts and rejoins UDP
 * messages too large for one datagram. The stream parsers keep no state: when bytes run out they
 * return nullopt, and the caller parses again from the start of the head with more. Datagram
 * parsing has no such answer, because a short datagram never grows. Only reassembly remembers
 * anything between calls, and it relies on the fragment checks made in parsing.
 */
#include "kernel/transport/hysteria2/protocol.h"

#include <algorithm>
#include <charconv>

#include "kernel/common/utils/random.h"

namespace zelk::hysteria2 {

using quic::wire::Reader;
using quic::wire::Writer;

namespace {

// The maximum is exclusive: {256, 2048} gives 256 to 2047. An empty or reversed range gives min,
// which also keeps the subtraction from wrapping.
size_t DrawLength(PaddingRange r) {
  return r.max > r.min ? r.min + utils::RandomBelow(static_cast<uint32_t>(r.max - r.min)) : r.min;
}

// Accepts digits only and the whole string: "12a", "-1", an empty value and a number beyond 64
// bits all give nullopt.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The first field of that name wins, compared case-sensitively. The pointer is into `fields` and
// lasts only as long as they do.
const std::string* FindField(const std::vector<quic::qpack::Field>& fields, std::string_view name) {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

// The varint-prefixed bytes at the reader, at most `limit` long: nullopt when more bytes are
// needed; an error when the length exceeds the limit.
Result<std::optional<ByteView>> LimitedBytes(Reader& r, size_t limit, std::string_view what) {
  uint64_t n = 0;
  if (!r.Varint(n)) return std::optional<ByteView>();
  // Checked before asking for the bytes, so an oversized length fails at once instead of making
  // the caller wait for data. It also keeps the cast below from losing bits.
  if (n > limit) return Failf("hysteria2: {} of {} bytes exceeds {}", what, n, limit);
  ByteView out;
  if (!r.Fixed(static_cast<size_t>(n), out)) return std::optional<ByteView>();
  return std::optional<ByteView>(out);
}

// With n = 0 just the zero length is written; the field itself is never left out, as the parsers
// expect it.
void AppendPadding(Writer& w, size_t n) {
  Bytes pad(n);
  if (n) utils::RandomBytes(pad.data(), n);
  w.VarintBytes(pad);
}

std::string Text(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

std::string PaddingText(PaddingRange r) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out(DrawLength(r), '0');
  std::vector<uint8_t> rnd(out.size());
  if (!rnd.empty()) utils::RandomBytes(rnd.data(), rnd.size());
  // Maps a random byte onto the 62 characters: 72 % 62 = 10 gives 'A'.
  for (size_t i = 0; i < out.size(); ++i) out[i] = kAlphabet[rnd[i] % kAlphabet.size()];
  return out;
}

std::vector<quic::qpack::Field> AuthRequestFields(const AuthRequest& req, std::string padding) {
  return {{std::string(kHeaderAuth), req.auth},
          {std::string(kHeaderCCRX), std::to_string(req.rx)},
          {std::string(kHeaderPadding), std::move(padding)}};
}

// rx_auto overrides rx: the number is not sent when it is set.
std::vector<quic::qpack::Field> AuthResponseFields(const AuthResponse& resp, std::string padding) {
  return {{std::string(kHeaderUDP), resp.udp ? "true" : "false"},
          {std::string(kHeaderCCRX), resp.rx_auto ? std::string("auto") : std::to_string(resp.rx)},
          {std::string(kHeaderPadding), std::move(padding)}};
}

AuthRequest ParseAuthRequest(const std::vector<quic::qpack::Field>& fields) {
  AuthRequest out;
  if (const auto* a = FindField(fields, kHeaderAuth)) out.auth = *a;
  if (const auto* rx = FindField(fields, kHeaderCCRX)) out.rx = ParseDecimal(*rx).value_or(0);
  return out;
}

// Missing fields keep their defaults, so no rate header reads as 0. "auto" leaves rx at 0 too, so
// callers must look at rx_auto before taking 0 as unlimited.
Result<AuthResponse> ParseAuthResponse(const std::vector<quic::qpack::Field>& fields) {
  AuthResponse out;
  if (const auto* udp = FindField(fields, kHeaderUDP)) out.udp = *udp == "true";
  if (const auto* rx = FindField(fields, kHeaderCCRX)) {
    if (*rx == "auto") {
      out.rx_auto = true;
    } else if (auto v = ParseDecimal(*rx)) {
      out.rx = *v;
    } else {
      return Failf("hysteria2: invalid {} header {:?}", kHeaderCCRX, *rx);
    }
  }
  return out;
}

Bytes EncodeTCPRequest(std::string_view address, size_t padding_length) {
  Bytes out;
  // 0x401 takes a two-byte varint (44 01), and two bytes hold each length up to 16383.
  out.reserve(2 + 2 + address.size() + 2 + padding_length);
  Writer w(out);
  w.Varint(kTCPRequestType);
  w.VarintBytes({reinterpret_cast<const uint8_t*>(address.data()), address.size()});
  AppendPadding(w, padding_length);
  return out;
}

// The padding is checked and counted but its content is discarded. For "a:1" with two bytes of
// padding, consumed is 1 + 3 + 1 + 2 = 7.
Result<std::optional<Parsed<std::string>>> ParseTCPRequestBody(ByteView in) {
  Reader r(in);
  auto addr = LimitedBytes(r, kMaxAddressLength, "address");
  if (!addr) return Fail(addr.error());
  if (!*addr) return std::optional<Parsed<std::string>>();
  auto pad = LimitedBytes(r, kMaxPaddingLength, "padding");
  if (!pad) return Fail(pad.error());
  if (!*pad) return std::optional<Parsed<std::string>>();
  return std::optional<Parsed<std::string>>(Parsed<std::string>{Text(**addr), r.Pos()});
}

Result<std::optional<Parsed<std::string>>> ParseTCPRequest(ByteView in) {
  Reader r(in);
  uint64_t type = 0;
  if (!r.Varint(type)) return std::optional<Parsed<std::string>>();
  if (type != kTCPRequestType) return Failf("hysteria2: unknown request type {:#x}", type);
  auto body = ParseTCPRequestBody(r.Rest());
  // The body counted from after the type, so the type's own bytes are added to make consumed
  // relative to `in`. In the two-byte form, a body of 7 gives 9.
  if (!body || !*body) return body;
  (*body)->consumed += r.Pos();
  return body;
}

Bytes EncodeTCPResponse(const TCPResponse& resp, size_t padding_length) {
  Bytes out;
  Writer w(out);
  w.U8(resp.ok ? 0 : 1);
  w.VarintBytes({reinterpret_cast<const uint8_t*>(resp.message.data()), resp.message.size()});
  AppendPadding(w, padding_length);
  return out;
}

// A status of 1 is a successful parse with ok false and the peer's message; a failed Result means
// the bytes themselves are malformed.
Result<std::optional<Parsed<TCPResponse>>> ParseTCPResponse(ByteView in) {
  Reader r(in);
  uint8_t status = 0;
  if (!r.U8(status)) return std::optional<Parsed<TCPResponse>>();
  if (status > 1) return Failf("hysteria2: unknown response status {}", status);
  auto msg = LimitedBytes(r, kMaxMessageLength, "message");
  if (!msg) return Fail(msg.error());
  if (!*msg) return std::optional<Parsed<TCPResponse>>();
  auto pad = LimitedBytes(r, kMaxPaddingLength, "padding");
  if (!pad) return Fail(pad.error());
  if (!*pad) return std::optional<Parsed<TCPResponse>>();
  return std::optional<Parsed<TCPResponse>>(Parsed<TCPResponse>{{status == 0, Text(**msg)}, r.Pos()});
}

// Must match what EncodeUDPMessage writes, since fragment sizes are computed from it.
// "example.com:53" has 14 bytes, so the head is 8 + 1 + 14 = 23; from 64 bytes on the length takes
// two.
size_t UDPMessageHeaderSize(std::string_view address) {
  return 4 + 2 + 1 + 1 + quic::wire::VarintLen(address.size()) + address.size();
}

Bytes EncodeUDPMessage(const UDPMessage& m) {
  Bytes out;
  out.reserve(UDPMessageHeaderSize(m.address) + m.payload.size());
  Writer w(out);
  w.U32(m.session_id);
  w.U16(m.packet_id);
  w.U8(m.fragment_id);
  w.U8(m.fragment_count);
  w.VarintBytes({reinterpret_cast<const uint8_t*>(m.address.data()), m.address.size()});
  w.Append(m.payload);
  return out;
}

Result<UDPMessage> ParseUDPMessage(ByteView in) {
  Reader r(in);
  UDPMessage m;
  uint64_t alen = 0;
  ByteView addr;
  if (!r.U32(m.session_id) || !r.U16(m.packet_id) || !r.U8(m.fragment_id) || !r.U8(m.fragment_count) ||
      !r.Varint(alen)) {
    return Fail(Error("hysteria2: truncated UDP message"));
  }
  if (alen > kMaxAddressLength) return Failf("hysteria2: UDP address of {} bytes exceeds {}", alen, kMaxAddressLength);
  if (!r.Fixed(static_cast<size_t>(alen), addr)) return Fail(Error("hysteria2: truncated UDP message"));
  // Defragger::Feed indexes its parts by fragment_id without a check of its own, so this must hold
  // before a message reaches it.
  if (m.fragment_count == 0 || m.fragment_id >= m.fragment_count) {
    return Failf("hysteria2: fragment {} of {}", m.fragment_id, m.fragment_count);
  }
  m.address = Text(addr);
  m.payload.assign(r.Rest().begin(), r.Rest().end());
  return m;
}

// Every fragment repeats the full head, whose size is the same for all of them. With a head of 23
// and max_size 1200, room is 1177, so a 3000-byte payload becomes fragments of 1177, 1177 and 646.
std::vector<UDPMessage> FragmentUDPMessage(const UDPMessage& m, size_t max_size) {
  const size_t head = UDPMessageHeaderSize(m.address);
  if (head + m.payload.size() <= max_size) {
    UDPMessage whole = m;
    whole.fragment_id = 0;
    whole.fragment_count = 1;
    return {std::move(whole)};
  }
  // Also guards the lines below: max_size - head would wrap below zero, or give a zero divisor.
  if (max_size <= head) return {};
  const size_t room = max_size - head;
  const size_t count = (m.payload.size() + room - 1) / room;
  // The count travels in one byte, so a message needing more fragments cannot be sent and yields
  // an empty result too.
  if (count > 255) return {};
  std::vector<UDPMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UDPMessage f;
    f.session_id = m.session_id;
    f.packet_id = m.packet_id;
    f.fragment_id = static_cast<uint8_t>(i);
    f.fragment_count = static_cast<uint8_t>(count);
    f.address = m.address;
    const size_t from = i * room, n = std::min(room, m.payload.size() - from);
    f.payload.assign(m.payload.begin() + static_cast<std::ptrdiff_t>(from),
                     m.payload.begin() + static_cast<std::ptrdiff_t>(from + n));
    out.push_back(std::move(f));
  }
  return out;
}

// Fragments may come in any order; each goes to the slot of its ID. Needs fragment_id below
// fragment_count.
std::optional<UDPMessage> Defragger::Feed(UDPMessage m) {
  if (m.fragment_count <= 1) return m;
  auto it =
      std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.packet_id == m.packet_id; });
  if (it != pending_.end() && it->count != m.fragment_count) {
    pending_.erase(it);  // a new packet reusing the ID, or a corrupt one: start over
    it = pending_.end();
  }
  if (it == pending_.end()) {
    // New packets are appended, so the front is the oldest: with four pending, the fifth evicts
    // the first.
    if (pending_.size() >= kPacketsKept) pending_.erase(pending_.begin());
    pending_.push_back(
        Pending{m.packet_id, m.fragment_count, 0, std::vector<std::optional<UDPMessage>>(m.fragment_count)});
    // Taken anew because the erase and push_back above may have invalidated iterators.
    it = pending_.end() - 1;
  }
  auto& slot = it->parts[m.fragment_id];
  if (slot) return std::nullopt;  // a duplicate
  slot = std::move(m);
  // Duplicates returned earlier, so received counts distinct slots; once it equals count, every
  // part is present and can be dereferenced below.
  if (++it->received < it->count) return std::nullopt;
  // Session and address come from fragment 0, and the other payloads are appended in ID order. The
  // entry is erased only after that, since the parts live in it.
  UDPMessage whole = std::move(*it->parts[0]);
  whole.fragment_id = 0;
  whole.fragment_count = 1;
  for (size_t i = 1; i < it->parts.size(); ++i) {
    const auto& p = it->parts[i]->payload;
    whole.payload.insert(whole.payload.end(), p.begin(), p.end());
  }
  pending_.erase(it);
  return whole;
}

}  // namespace zelk::hysteria2
