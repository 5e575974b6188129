/*
 * Answers the client's handshake and then unwraps its records, driven entirely by Read. Incoming
 * bytes collect in one buffer, from which Handshake removes the hello and later the finishing
 * records as each becomes complete, advancing stage_ from 0 to 2. Whatever follows them in the
 * buffer is then parsed as records into decoded_, which Read hands out first. The client id taken
 * from the hello keys every MAC after it, so the stages cannot be reordered.
 */
#include "kernel/transport/ssr/obfs/tls12_ticket_server.h"

#include <cstring>

#include "kernel/common/buf/buffer.h"
#include "kernel/transport/ssr/obfs/tls12_ticket.h"
#include "kernel/transport/ssr/tools/tools.h"

namespace zelk::ssr::obfs {
namespace {

using tools::Bytes;
using tools::View;

// 6 bytes of ChangeCipherSpec, a 5-byte record header, 22 random bytes and a 10-byte MAC.
constexpr size_t kFinishing = 43;
// 9 bytes of headers, 2 of version, 32 of random and the session id's length byte come before it.
constexpr size_t kSessionIDAt = 44;

Error ErrServerHmac() { return Error("tls1.2_ticket_auth hmac verifying failed"); }
Error ErrServerMagic() { return Error("tls1.2_ticket_auth incorrect magic number"); }

void Put(Bytes& out, std::initializer_list<uint8_t> bytes) {
  for (auto b : bytes) out.push_back(std::byte(b));
}

}  // namespace

netio::Task<Result<bool>> TLS12TicketServerConn::Handshake() {
  if (stage_ == 0) {
    if (under_decoded_.size() < 5) co_return false;
    if (under_decoded_[0] != std::byte{0x16}) co_return Fail(ErrServerMagic());
    size_t len = 5 + tools::BE16(under_decoded_.data() + 3);
    // A hello under 76 bytes cannot hold the whole session id, so it is refused before any fixed
    // offset is read.
    if (len < kSessionIDAt + kTLS12ClientIDSize) co_return Fail(ErrServerHmac());
    if (under_decoded_.size() < len) co_return false;
    View hello = View(under_decoded_).first(len);
    // The id must be copied before the check, since TicketMac needs it as part of the key.
    client_id_.assign(hello.begin() + kSessionIDAt, hello.begin() + kSessionIDAt + kTLS12ClientIDSize);
    if (TicketMac(key_, client_id_, hello.subspan(11, 22)) != Bytes(hello.begin() + 33, hello.begin() + 43))
      co_return Fail(ErrServerHmac());
    // Only the hello is removed; bytes that arrived behind it stay for the next stage. The view
    // hello must not be used after this.
    under_decoded_.erase(under_decoded_.begin(), under_decoded_.begin() + long(len));
    Bytes reply;
    Put(reply, {0x16, 0x03, 0x03, 0x00, 0x4a, 0x02, 0x00, 0x00, 0x46, 0x03, 0x03});
    tools::Append(reply, tools::RandBytes(22));
    tools::Append(reply, TicketMac(key_, client_id_, View(reply).subspan(11, 22)));
    reply.push_back(std::byte{0x20});
    tools::Append(reply, client_id_);
    Put(reply, {0xc0, 0x2f, 0x00, 0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    tools::Append(reply, tools::RandBytes(22));
    // This last MAC covers the 112 bytes before it, so the reply is 122 bytes long and nothing may
    // be appended afterwards.
    tools::Append(reply, TicketMac(key_, client_id_, reply));
    auto w = co_await conn_->Write(reply);
    if (!w) co_return Fail(w.error());
    stage_ = 1;
  }
  if (stage_ == 1) {
    if (under_decoded_.size() < kFinishing) co_return false;
    View fin = View(under_decoded_).first(kFinishing);
    if (TicketMac(key_, client_id_, fin.first(33)) != Bytes(fin.begin() + 33, fin.end()))
      co_return Fail(ErrServerHmac());
    under_decoded_.erase(under_decoded_.begin(), under_decoded_.begin() + long(kFinishing));
    stage_ = 2;
  }
  co_return true;
}

netio::Task<Result<size_t>> TLS12TicketServerConn::Read(std::span<std::byte> p) {
  if (decoded_off_ < decoded_.size()) co_return tools::DrainFront(decoded_, decoded_off_, p);
  for (;;) {
    if (stage_ < 2) {
      auto done = co_await Handshake();
      if (!done) {
        under_decoded_.clear();
        co_return Fail(done.error());
      }
    }
    if (stage_ == 2) {
      // Buffered bytes are parsed before the next network read, because the client can send its
      // held records together with the finishing ones. Reading first could wait for data that is
      // already here.
      auto taken = TakeRecords(under_decoded_, decoded_, 5);
      if (!taken) co_return Fail(taken.error());
      if (decoded_off_ < decoded_.size()) co_return tools::DrainFront(decoded_, decoded_off_, p);
    }
    auto b = buf::Buffer::New(32768);
    auto n = co_await conn_->Read(b.FreeBytes());
    if (!n) co_return Fail(n.error());
    tools::Append(under_decoded_, b.FreeBytes().first(*n));
  }
}

netio::Task<Result<size_t>> TLS12TicketServerConn::Write(std::span<const std::byte> p) {
  Bytes records;
  PackData(records, p);
  auto w = co_await conn_->Write(records);
  if (!w) co_return Fail(w.error());
  // The count is of payload bytes, without the record headers added on the wire.
  co_return p.size();
}

}  // namespace zelk::ssr::obfs
