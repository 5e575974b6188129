/*
 * Gives a proxy stream the outward form of a TLS session. A TLS12TicketConn starts in status 0;
 * its first Write holds the payload back and sends a ClientHello, moving to status 1. From then on
 * the reader drives the handshake: Read checks the server's answer, queues the finishing records
 * together with everything held, and sets status 8, after which both directions carry plain
 * records. Writer and reader meet only in the status, the held bytes and the send queue, all used
 * under the queue's mutex. A caller that only writes never leaves status 1.
 */
#include "kernel/transport/ssr/obfs/tls12_ticket.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstring>

#include "kernel/common/buf/buffer.h"
#include "kernel/ntp/clock.h"
#include "kernel/transport/ssr/obfs/plugins.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {
namespace {

using tools::Append;
using tools::Bytes;

// The length 0x001c and the constant 101 in ClientHello both count these 28 bytes, so a change in
// size must be made there too.
constexpr uint8_t kCipherSuites[] = {0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0x14,
                                     0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09, 0xc0, 0x13,
                                     0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a};
// These 59 bytes are part of the constant 81 that ClientHello adds up for its extensions.
constexpr uint8_t kExtensionsAfterTicket[] = {
    // signature_algorithms
    0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03, 0x04, 0x01, 0x04, 0x03, 0x03,
    0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,
    // status_request
    0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,
    // signed_certificate_timestamp
    0x00, 0x12, 0x00, 0x00,
    // channel id
    0x75, 0x50, 0x00, 0x00,
    // ec_point_formats
    0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,
    // supported_groups
    0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
constexpr uint8_t kRecordMagic[] = {0x17, 0x03, 0x03};
// The largest payload the two-byte length of a record can state.
constexpr size_t kMaxSingleRecord = 65535;

void PutRaw(Bytes& out, std::initializer_list<uint8_t> bytes) {
  for (auto b : bytes) out.push_back(std::byte(b));
}
template <size_t N>
void PutRaw(Bytes& out, const uint8_t (&bytes)[N]) {
  for (auto b : bytes) out.push_back(std::byte(b));
}
void PutBE16(Bytes& out, size_t v) { tools::PutBE16(tools::Grow(out, 2), uint32_t(v)); }

void PutRecord(Bytes& out, std::span<const std::byte> payload) {
  PutRaw(out, kRecordMagic);
  PutBE16(out, payload.size());
  Append(out, payload);
}

Error ErrTooShort() { return Error("tls1.2_ticket_auth too short data"); }
Error ErrHmac() { return Error("tls1.2_ticket_auth hmac verifying failed"); }
Error ErrMagic() { return Error("tls1.2_ticket_auth incorrect magic number"); }

}  // namespace

// The client id is drawn once per object, so all connections made from it show the same session id
// and use the same MAC key.
TLS12Ticket::TLS12Ticket(Base base) : base_(std::move(base)), client_id_(tools::RandBytes(kTLS12ClientIDSize)) {}

netio::ConnPtr TLS12Ticket::StreamConn(netio::ConnPtr c) const {
  return std::make_shared<TLS12TicketConn>(std::move(c),
                                           std::static_pointer_cast<const TLS12Ticket>(shared_from_this()));
}

// The client id is part of the HMAC key, so a verifier must know it before it can check anything.
// The 20-byte SHA-1 result is cut to 10.
Bytes TicketMac(std::span<const std::byte> key, std::span<const std::byte> client_id, std::span<const std::byte> data) {
  Bytes k(key.begin(), key.end());
  Append(k, client_id);
  auto mac = tools::HmacSHA1(k, data);
  mac.resize(10);
  return mac;
}

Bytes TLS12Ticket::HmacSHA1(std::span<const std::byte> data) const { return TicketMac(base_.key, client_id_, data); }

void TLS12Ticket::PackAuthData(Bytes& out) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
  // The caller has already written header bytes into out, so the MAC must start at this offset: 4
  // bytes of time plus 18 random bytes are covered, and the 10 MAC bytes bring the field to 32.
  size_t at = out.size();
  tools::PutBE32(tools::Grow(out, 4), uint32_t(now));
  tools::RandBytes(std::span(tools::Grow(out, 18), 18));
  Append(out, HmacSHA1(std::span(out).subspan(at, 22)));
}

std::string TLS12Ticket::GetHost() const {
  std::string text = base_.param.empty() ? base_.host : base_.param;
  // An address ending in a digit is an IP literal (or a mistake): announce no name at all.
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') text.clear();
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    auto at = text.find(',', start);
    names.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return names[size_t(tools::RandIntN(int64_t(names.size())))];
}

Bytes TLS12Ticket::ClientHello() const {
  std::string host = GetHost();
  size_t n = host.size();
  // A multiple of 16 from 128 to 384 bytes.
  size_t ticket = 16 * (8 + size_t(tools::RandIntN(17)));
  // The lengths are written before the parts they cover, so these sums must match what is appended
  // below. The fixed extension bytes are 5 + 9 + 4 + 4 + 59 = 81. With a 13-byte host and a
  // 128-byte ticket, ext_len is 222, hello_len 323 and the whole message 332 bytes.
  size_t ext_len = 81 + n + ticket;
  size_t hello_len = 101 + ext_len;

  Bytes out;
  out.reserve(hello_len + 9);
  PutRaw(out, {0x16, 0x03, 0x01});
  PutBE16(out, hello_len + 4);
  PutRaw(out, {0x01, 0x00});
  PutBE16(out, hello_len);
  PutRaw(out, {0x03, 0x03});
  PackAuthData(out);
  out.push_back(std::byte{0x20});
  Append(out, client_id_);
  PutRaw(out, {0x00, 0x1c});
  PutRaw(out, kCipherSuites);
  PutRaw(out, {0x01, 0x00});
  PutBE16(out, ext_len);
  PutRaw(out, {0xff, 0x01, 0x00, 0x01, 0x00});
  PutRaw(out, {0x00, 0x00});
  PutBE16(out, n + 5);
  PutBE16(out, n + 3);
  out.push_back(std::byte{0});
  PutBE16(out, n);
  tools::AppendText(out, host);
  PutRaw(out, {0x00, 0x17, 0x00, 0x00});
  PutRaw(out, {0x00, 0x23});
  PutBE16(out, ticket);
  tools::RandBytes(std::span(tools::Grow(out, ticket), ticket));
  PutRaw(out, kExtensionsAfterTicket);
  return out;
}

void PackData(Bytes& out, std::span<const std::byte> b) {
  while (b.size() > 2048) {
    // The piece may take all that remains, in which case no closing record follows. For 5000
    // bytes, a first piece of 3000 leaves 2000, which go out as one record. Empty input adds
    // nothing.
    size_t piece = std::min(b.size(), 100 + size_t(tools::RandIntN(4096)));
    PutRecord(out, b.first(piece));
    b = b.subspan(piece);
  }
  if (!b.empty()) PutRecord(out, b);
}

// min_left must be at least 5, because the header is read without another size check. Payloads
// taken before a bad header stay in decoded even though the call fails.
Result<void> TakeRecords(Bytes& under, Bytes& decoded, size_t min_left) {
  size_t off = 0;
  while (under.size() - off >= min_left) {
    auto* rec = under.data() + off;
    if (std::memcmp(rec, kRecordMagic, 3) != 0) {
      under.clear();
      return Fail(ErrMagic());
    }
    size_t s = tools::BE16(rec + 3);
    // An incomplete record stays at the front of under until a later call finds it whole.
    if (under.size() - off < 5 + s) break;
    Append(decoded, std::span<const std::byte>(rec + 5, s));
    off += 5 + s;
  }
  under.erase(under.begin(), under.begin() + long(off));
  return {};
}

bool TLS12TicketConn::NeedHandshake() const {
  std::lock_guard lock(send_.mu);
  return handshake_status_ == 0;
}

netio::Task<Result<size_t>> TLS12TicketConn::Write(std::span<const std::byte> p) {
  bool drain = false;
  {
    std::lock_guard lock(send_.mu);
    if (handshake_status_ == 8) {
      if (!send_.InFlightLocked()) {
        drain = false;
      } else {
        // A drain is still sending earlier bytes, so these must join its queue; a direct write
        // could overtake them.
        Bytes records;
        PackData(records, p);
        send_.AppendLocked(records);
        co_return p.size();
      }
    } else {
      if (!p.empty()) {
        // One record per early write; one too long for a record's length is cut like later ones.
        if (p.size() <= kMaxSingleRecord) {
          PutRecord(send_buf_, p);
        } else {
          PackData(send_buf_, p);
        }
      }
      // The hello is already out, so the payload just waits in send_buf_ for QueueFinish. In
      // status 0 even an empty write goes on to send the hello.
      if (handshake_status_ != 0) co_return p.size();
      handshake_status_ = 1;
      drain = send_.QueueLocked(obfs_->ClientHello());
      if (!drain) co_return p.size();
    }
  }
  // The lock's scope has ended here, so the mutex is not held while the coroutine is suspended.
  if (drain) {
    auto r = co_await send_.Drain(conn_, nullptr);
    if (!r) co_return Fail(r.error());
    co_return p.size();
  }
  Bytes records;
  // Every piece but the last has at least 100 bytes, so five header bytes per hundred and five
  // more are enough: 5000 bytes reserve 5255.
  records.reserve(p.size() + p.size() / 100 * 5 + 5);
  PackData(records, p);
  auto w = co_await conn_->Write(records);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

bool TLS12TicketConn::QueueFinish() {
  bool drain = false;
  {
    std::lock_guard lock(send_.mu);
    Bytes out;
    out.reserve(43 + send_buf_.size());
    PutRaw(out, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    tools::RandBytes(std::span(tools::Grow(out, 22), 22));
    // The MAC covers the 33 bytes written so far and completes the 32-byte body announced in the
    // header (22 + 10). The held records must come after it.
    Append(out, obfs_->HmacSHA1(out));
    Append(out, send_buf_);
    send_buf_.clear();
    // Status changes under the same lock that empties send_buf_, so no write can be held after the
    // last flush.
    handshake_status_ = 8;
    drain = send_.QueueLocked(out);
  }
  return drain;
}

// The first MAC covers the 22 bytes at offset 11 and sits at 33; the second covers everything
// before the final 10 bytes. The size test keeps all these offsets inside the reply.
Result<void> TLS12TicketConn::CheckReply(std::span<const std::byte> reply) const {
  if (reply.size() < kTLS12MinReply) return Fail(ErrTooShort());
  auto first = obfs_->HmacSHA1(reply.subspan(11, 22));
  auto last = obfs_->HmacSHA1(reply.first(reply.size() - 10));
  if (std::memcmp(first.data(), reply.data() + 33, 10) != 0 ||
      std::memcmp(last.data(), reply.data() + reply.size() - 10, 10) != 0)
    return Fail(ErrHmac());
  return {};
}

netio::Task<Result<size_t>> TLS12TicketConn::Read(std::span<std::byte> p) {
  if (decoded_off_ < decoded_.size()) co_return tools::DrainFront(decoded_, decoded_off_, p);
  for (;;) {
    auto b = buf::Buffer::New(32768);
    auto n = co_await conn_->Read(b.FreeBytes());
    if (!n) co_return Fail(n.error());
    auto got = b.FreeBytes().first(*n);
    int status;
    {
      std::lock_guard lock(send_.mu);
      status = handshake_status_;
    }
    if (status != 8) {
      auto ok = CheckReply(got);
      if (!ok) co_return Fail(ok.error());
      // The drain is spawned and not awaited, so the reader can go on to the next bytes while the
      // queue is sent.
      if (QueueFinish())
        send_.SpawnDrain(co_await boost::asio::this_coro::executor, conn_, shared_from_this(), nullptr);
      continue;  // the rest of the reply is camouflage
    }
    Append(under_decoded_, got);
    auto taken = TakeRecords(under_decoded_, decoded_, 6);
    if (!taken) co_return Fail(taken.error());
    if (decoded_off_ < decoded_.size()) co_return tools::DrainFront(decoded_, decoded_off_, p);
  }
}

ObfsPtr NewTLS12Ticket(const Base& base) { return std::make_shared<TLS12Ticket>(base); }

}  // namespace zelk::ssr::obfs
