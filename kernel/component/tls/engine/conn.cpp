#include "kernel/component/tls/engine/conn.h"

#include <cstring>

#include "kernel/component/tls/engine/key_schedule.h"

namespace zelk::tls {

Conn::Conn(std::unique_ptr<RecordLayer> layer, ConnectionState state, SessionSecrets secrets, bool client)
    : layer_(std::move(layer)), state_(std::move(state)), secrets_(std::move(secrets)), client_(client) {
  state_.handshake_complete = true;
}

Conn::~Conn() = default;

Result<std::shared_ptr<ClientSession>> Conn::SessionFromTicket(ByteView body) const {
  if (!client_ || !secrets_.suite || secrets_.resumption_secret.Empty()) {
    return Fail(Error("tls: tickets are for a TLS 1.3 client"));
  }
  return tls::SessionFromTicket(*secrets_.suite, secrets_.resumption_secret.View(), body, state_.negotiated_protocol);
}

Result<Bytes> Conn::ExportKeyingMaterial(std::string_view label, ByteView context, size_t length) const {
  if (!secrets_.suite) return Fail(Error("tls: no keys to export from"));
  if (state_.version == kVersionTLS13) {
    SecretBytes out =
        ExportKeyingMaterial13(secrets_.suite->md(), secrets_.exporter_secret.View(), label, context, length);
    return Bytes(out.View().begin(), out.View().end());
  }
  Bytes seed = secrets_.randoms;
  if (!context.empty()) {
    seed.push_back(static_cast<uint8_t>(context.size() >> 8));
    seed.push_back(static_cast<uint8_t>(context.size()));
    seed.insert(seed.end(), context.begin(), context.end());
  }
  SecretBytes out = Prf12(secrets_.suite->md(), secrets_.master_secret.View(), label, seed, length);
  return Bytes(out.View().begin(), out.View().end());
}

Result<void> Conn::HandlePostHandshake(ByteView fragment) {
  auto msg = layer_->TakeHandshakeMessage(fragment);
  if (!msg) return Fail(msg.error());
  while (*msg) {
    Bytes m = std::move(**msg);
    auto type = static_cast<HandshakeType>(m[0]);
    ByteView body = ByteView(m).subspan(4);
    if (state_.version != kVersionTLS13) {
      // TLS 1.2 renegotiation is never accepted.
      return Fail(Error("tls: renegotiation is not supported"));
    }
    if (type == HandshakeType::kNewSessionTicket && client_) {
      // No resumption: a ticket is checked and dropped.
      if (auto t = ParseNewSessionTicket(body); !t) return Fail(t.error());
    } else if (type == HandshakeType::kKeyUpdate) {
      auto ku = ParseKeyUpdate(body);
      if (!ku) return Fail(ku.error());
      if (layer_->HandshakePending()) return Fail(Error("tls: key update not at a record boundary"));
      secrets_.read_secret = NextTrafficSecret(secrets_.suite->md(), secrets_.read_secret.View());
      auto c = TrafficCipher(*secrets_.suite, secrets_.read_secret.View(), false);
      if (!c) return Fail(c.error());
      layer_->SetReadCipher(std::move(*c));
      if (ku->update_requested) key_update_due_ = true;
    } else {
      return Fail(Errorf("tls: unexpected handshake message of type {} after the handshake", static_cast<int>(type)));
    }
    msg = layer_->TakeHandshakeMessage({});
    if (!msg) return Fail(msg.error());
  }
  return {};
}

Result<void> Conn::Deliver(const Record& rec) {
  if (rec.type == ContentType::kApplicationData) {
    pending_ = rec.data;
    return {};
  }
  if (rec.type == ContentType::kHandshake) return HandlePostHandshake(rec.data);
  return Fail(Error("tls: unexpected record after the handshake"));
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  if (failed_) co_return Fail(*failed_);
  // Room for the records of all of p (their framing is under 1/64 of their payload), so that a
  // bulk reader's buffer fills from one read of the transport.
  layer_->SetReadRoom(p.size() + p.size() / 64);
  while (pending_.empty()) {
    if (read_closed_) co_return Fail(ErrEOF());
    auto rec = co_await layer_->ReadRecord();
    if (!rec) {
      if (rec.error().Is(ErrorKind::kEof)) read_closed_ = true;
      co_return Fail(rec.error());
    }
    if (auto d = Deliver(*rec); !d) co_return Fail(d.error());
  }
  size_t n = TakeInput(p);
  // Whole records already read from the transport fill the rest of p: a peer that writes
  // many small records would otherwise cost a call (and the relay a write) per record. Only
  // bytes the caller asked for are opened, so a layer that leaves TLS after an exact read
  // finds the records behind it still unopened.
  while (n < p.size() && pending_.empty() && !read_closed_ && layer_->WholeRecordBuffered()) {
    auto rec = layer_->ReadBufferedRecord();
    if (!rec) {
      if (rec.error().Is(ErrorKind::kEof)) {
        read_closed_ = true;
      } else {
        failed_ = rec.error();
      }
      break;
    }
    if (auto d = Deliver(*rec); !d) {
      failed_ = d.error();
      break;
    }
    n += TakeInput(p.subspan(n));
  }
  co_return n;
}

netio::Task<Result<void>> Conn::WaitReadable() {
  // Over QUIC the application's bytes travel in streams, never through this object.
  if (!layer_->RawPtr()) co_return Fail(Error("tls: a QUIC connection carries no TLS records"));
  for (;;) {
    // Opened bytes or a known end: a read answers at once.
    if (!pending_.empty() || failed_ || read_closed_) co_return Result<void>{};
    if (layer_->UnprocessedLen() == 0) {
      // Nothing held: the record buffer goes back to the pool while the connection waits.
      layer_->ReleaseIdleBuffer();
      if (auto w = co_await layer_->RawPtr()->WaitReadable(); !w) co_return w;
    }
    // Records without data (session tickets, key updates) are handled here, so that a read,
    // and the buffer it reads into, starts only for data.
    auto rec = co_await layer_->ReadRecord();
    if (!rec) {
      if (rec.error().Is(ErrorKind::kEof)) read_closed_ = true;
      co_return Fail(rec.error());
    }
    if (auto d = Deliver(*rec); !d) co_return Fail(d.error());
  }
}

size_t Conn::TakeInput(std::span<std::byte> p) {
  size_t n = std::min(p.size(), pending_.size());
  if (n) std::memcpy(p.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  return n;
}

netio::Task<Result<void>> Conn::SendKeyUpdate(bool request_peer) {
  auto msg = MarshalKeyUpdate({request_peer});
  if (auto q = layer_->Queue(ContentType::kHandshake, *msg); !q) co_return Fail(q.error());
  secrets_.write_secret = NextTrafficSecret(secrets_.suite->md(), secrets_.write_secret.View());
  auto c = TrafficCipher(*secrets_.suite, secrets_.write_secret.View(), true);
  if (!c) co_return Fail(c.error());
  if (auto f = co_await layer_->Flush(); !f) co_return Fail(f.error());
  layer_->SetWriteCipher(std::move(*c));
  co_return Result<void>{};
}

netio::Task<Result<void>> Conn::UpdateKeys(bool request_peer) {
  if (state_.version != kVersionTLS13) co_return Fail(Error("tls: key updates need TLS 1.3"));
  key_update_due_ = false;  // this update answers a pending request too
  co_return co_await SendKeyUpdate(request_peer);
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  if (key_update_due_.exchange(false)) {
    if (auto k = co_await SendKeyUpdate(false); !k) co_return Fail(k.error());
  }
  if (auto w = co_await layer_->WriteApplicationData(View(p)); !w) co_return Fail(w.error());
  co_return p.size();
}

netio::Task<Result<void>> Conn::CloseNotify() {
  co_await layer_->SendAlert(Alert::kCloseNotify);
  co_return Result<void>{};
}

// A handshake run over QUIC has no raw connection: the QUIC connection owns the transport,
// and this object only keeps what the handshake settled (state, exporter).
Result<void> Conn::Close() { return layer_->RawPtr() ? layer_->Raw().Close() : Result<void>{}; }
netio::Addr Conn::LocalAddr() const { return layer_->RawPtr() ? layer_->RawPtr()->LocalAddr() : netio::Addr{}; }
netio::Addr Conn::RemoteAddr() const { return layer_->RawPtr() ? layer_->RawPtr()->RemoteAddr() : netio::Addr{}; }
Result<void> Conn::SetReadDeadline(TimePoint t) {
  return layer_->RawPtr() ? layer_->Raw().SetReadDeadline(t) : Result<void>{};
}
Result<void> Conn::SetWriteDeadline(TimePoint t) {
  return layer_->RawPtr() ? layer_->Raw().SetWriteDeadline(t) : Result<void>{};
}
netio::ConnPtr Conn::Upstream() const { return layer_->RawPtr(); }

}  // namespace zelk::tls
