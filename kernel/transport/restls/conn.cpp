/*
 * Carries a byte stream in sealed application-data records. Writing cuts the data into records
 * whose lengths come from the shaper, pads and seals them in place and sends them in batches;
 * reading opens one record at a time into a pending buffer that Read hands out piecemeal. A client
 * starts without a reading cipher and gains it from the first record that opens, whereas a server
 * is built with one that has already opened the client's first record. Writers share a lock,
 * because cipher sequence, script position and order on the wire must advance together.
 */
#include "kernel/transport/restls/conn.h"

#include <algorithm>
#include <cstring>

#include "kernel/common/buf/buffer.h"

namespace zelk::restls {
namespace {

constexpr size_t kBatchLen = 65536;  // records of one write go out together up to this much

Error ServerNotAuthenticated(std::string_view why) {
  return Error(fmt::format("restls: server did not authenticate: {}", why));
}

}  // namespace

size_t ExplicitNonceLen(const TrafficKeys& keys) { return (keys.suite->tls13 || keys.suite->chacha) ? 0 : 8; }

Result<std::span<uint8_t>> OpenRecord(tls::RecordCipher& cipher, std::span<uint8_t> record, size_t explicitNonce) {
  const size_t length = record.size() - shadowtls::kHeaderLen;
  // The size test has to come first: for a record shorter than the header the subtraction above
  // has wrapped, and length means nothing.
  if (record.size() < shadowtls::kHeaderLen || length < explicitNonce + kLengthFieldLen + tls::kTagSize ||
      length > kMaxRecordLen) {
    return Failf("restls: bad record length {}", record.size() < shadowtls::kHeaderLen ? 0 : length);
  }
  auto header = record.first(shadowtls::kHeaderLen);
  uint8_t* nonce = record.data() + shadowtls::kHeaderLen;
  if (explicitNonce != 0) {
    // The nonce on the wire is not covered by the tag: it must be the record's sequence number.
    uint64_t seq = 0;
    for (size_t i = 0; i < explicitNonce; ++i) seq = seq << 8 | nonce[i];
    if (seq != cipher.Sequence()) return Fail(Error("restls: record out of sequence"));
  }
  // What is left between nonce and tag is the ciphertext, still including the two-byte length
  // field. It is decrypted in place, so the returned span points into the caller's record and
  // lives only as long as that does.
  auto sealed = record.subspan(shadowtls::kHeaderLen + explicitNonce, length - explicitNonce - tls::kTagSize);
  if (!cipher.Open(header, sealed, sealed.data() + sealed.size(), nonce)) {
    return Fail(Error("restls: record authentication failed"));
  }
  const size_t n = size_t(sealed[0]) << 8 | sealed[1];
  // Even an authenticated length is checked: with 6 bytes of plaintext, at most 4 can be data.
  // Anything after the data is padding and is dropped.
  if (n > sealed.size() - kLengthFieldLen) {
    return Failf("restls: bad record: data length {} exceeds {}", n, sealed.size() - kLengthFieldLen);
  }
  return sealed.subspan(kLengthFieldLen, n);
}

// The transport is copied into the base before it is moved into socket_. The nonce length is taken
// from keys_, since the parameter is already moved from; this relies on keys_ being declared
// before explicit_nonce_.
Restls::Restls(netio::ConnPtr transport, std::shared_ptr<const TrafficKeys> keys, bool client, WriterSettings settings,
               std::unique_ptr<tls::RecordCipher> sealer)
    : WrappedConn(transport),
      keys_(std::move(keys)),
      socket_(std::move(transport)),
      client_(client),
      explicit_nonce_(ExplicitNonceLen(*keys_)),
      writer_(std::move(sealer)),
      shaper_(std::move(settings.script)),
      min_record_len_(settings.minRecordLen) {}

Result<std::shared_ptr<Restls>> Restls::Client(netio::ConnPtr transport, std::shared_ptr<const TrafficKeys> keys,
                                               WriterSettings writer, netio::ConnPtr socket) {
  // The flags select the client's direction and sealing. The cipher is made while keys is still
  // held here, before the move below.
  auto sealer = NewRecordCipher(*keys, true, true);
  if (!sealer) return Fail(sealer.error());
  std::shared_ptr<Restls> c(
      new Restls(std::move(transport), std::move(keys), true, std::move(writer), std::move(*sealer)));
  if (socket) c->socket_ = std::move(socket);
  return c;
}

Result<std::shared_ptr<Restls>> Restls::Server(netio::ConnPtr transport, std::shared_ptr<const TrafficKeys> keys,
                                               WriterSettings writer, std::unique_ptr<tls::RecordCipher> reader,
                                               std::vector<uint8_t> first) {
  auto sealer = NewRecordCipher(*keys, false, true);
  if (!sealer) return Fail(sealer.error());
  std::shared_ptr<Restls> c(
      new Restls(std::move(transport), std::move(keys), false, std::move(writer), std::move(*sealer)));
  // The reader must be the cipher that opened the first record, because its sequence number has
  // moved on. That record's data becomes pending, so the first Read returns it without touching
  // the network.
  c->reader_ = std::move(reader);
  c->pending_end_ = first.size();
  c->pending_ = std::move(first);
  return c;
}

// Each pass builds one record and consumes what fits. With atLeastOne and no data, a single record
// goes out that holds only a zero length and padding.
netio::Task<Result<void>> Restls::writeRecords(std::span<const uint8_t> data, bool atLeastOne) {
  const size_t overhead = explicit_nonce_ + tls::kTagSize;
  buf::Buffer batch;
  while (!data.empty() || atLeastOne) {
    atLeastOne = false;
    size_t take = 0, inner = 0;
    if (size_t length = shaper_.Next(); length != 0) {
      // A scripted length counts everything after the record header, so it must cover the overhead
      // and the length field. For 200 under TLS 1.3, inner is 184 and up to 182 bytes are data.
      inner = length - overhead;
      take = std::min(data.size(), inner - kLengthFieldLen);
    } else {
      take = std::min(data.size(), kMaxInnerLen - kLengthFieldLen);
      // Once the script has no length to give, the data sets the size, raised to the minimum if
      // needed: 10 bytes with a minimum of 1000 give max(12, 984) = 984, a record of 1000.
      inner = std::max(kLengthFieldLen + take, min_record_len_ > overhead ? min_record_len_ - overhead : 0);
    }
    const size_t recordLen = overhead + inner;
    // A full TLS 1.3 record takes 5 + 16 + 16384 = 16405 bytes, so a batch holds three and the
    // fourth starts a new one.
    if (shadowtls::kHeaderLen + recordLen > batch.FreeLen()) {
      if (batch.Len() != 0) {
        if (auto r = co_await conn_->WriteBuffer(std::move(batch)); !r) co_return r;
      }
      batch = buf::Buffer::New(kBatchLen);
    }
    auto* out = reinterpret_cast<uint8_t*>(batch.FreeBytes().data());
    auto header = shadowtls::RecordHeader(shadowtls::kApplicationData, recordLen);
    std::memcpy(out, header.data(), header.size());
    uint8_t* nonce = out + shadowtls::kHeaderLen;
    uint8_t* plain = nonce + explicit_nonce_;
    plain[0] = uint8_t(take >> 8);
    plain[1] = uint8_t(take);
    if (take) std::memcpy(plain + kLengthFieldLen, data.data(), take);
    std::memset(plain + kLengthFieldLen + take, 0, inner - kLengthFieldLen - take);
    if (!writer_->Seal(std::span(out, shadowtls::kHeaderLen), std::span(plain, inner), plain, nullptr, plain + inner,
                       nonce)) {
      co_return Fail(Error("restls: sealing a record failed"));
    }
    if (auto r = batch.Extend(shadowtls::kHeaderLen + recordLen); !r) co_return r;
    data = data.subspan(take);
  }
  if (batch.Len() == 0) co_return Result<void>{};
  co_return co_await conn_->WriteBuffer(std::move(batch));
}

netio::Task<Result<size_t>> Restls::Write(std::span<const std::byte> p) {
  if (p.empty()) co_return size_t{0};
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard unlock(&write_mu_);
  // Set before sending, so that a Read waiting for the lock finds it and does not add an opening
  // record.
  wrote_ = true;
  auto r = co_await writeRecords(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), false);
  if (!r) co_return Fail(r.error());
  co_return p.size();
}

netio::Task<Result<void>> Restls::WriteOpening() {
  if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
  notify::AsyncMutex::Guard unlock(&write_mu_);
  wrote_ = true;
  co_return co_await writeRecords({}, true);
}

Result<void> Restls::openIntoPending(tls::RecordCipher& cipher, shadowtls::Bytes& record) {
  auto data = OpenRecord(cipher, record, explicit_nonce_);
  if (!data) return Fail(data.error());
  // The offsets are worked out before the move, while record still owns the memory. Without an
  // explicit nonce the data starts at 5 + 2 = 7.
  pending_at_ = static_cast<size_t>(data->data() - record.data());
  pending_end_ = pending_at_ + data->size();
  pending_ = std::move(record);
  return {};
}

// Success does not promise data: the record may have been empty or passed over, so Read loops
// until something is pending or an error comes.
netio::Task<Result<void>> Restls::nextRecord() {
  auto record = co_await records_.Next(*conn_);
  if (!record) {
    // A deadline keeps the record in progress for the next read; anything else ends the stream.
    if (!reader_ && !record.error().IsTimeout()) {
      co_return Fail(
          ServerNotAuthenticated(record.error().Is(ErrorKind::kEof) ? "connection closed" : record.error().Message()));
    }
    co_return Fail(record.error());
  }
  const uint8_t type = (*record)[0];
  if (reader_) {
    if (type != shadowtls::kApplicationData) co_return Failf("restls: unexpected record of type {}", type);
    co_return openIntoPending(*reader_, *record);
  }
  if (type != shadowtls::kApplicationData)
    co_return Fail(ServerNotAuthenticated(fmt::format("record of type {}", type)));
  // Each candidate is tried at the first sequence number with a cipher of its own.
  auto fresh = NewRecordCipher(*keys_, false, false);
  if (!fresh) co_return Fail(fresh.error());
  if (openIntoPending(**fresh, *record)) {
    // The cipher that succeeded is kept, as it now stands at the sequence number of the server's
    // second record.
    reader_ = std::move(*fresh);
    co_return Result<void>{};
  }
  // The count rises before the test, so eight records are passed over and the ninth ends the
  // stream.
  if (++skipped_ > kMaxSkippedRecords) co_return Fail(ServerNotAuthenticated("too many records of the site"));
  co_return Result<void>{};
}

// Pending data goes out before any stored error. The read side has no lock of its own, so only one
// Read may run at a time.
netio::Task<Result<size_t>> Restls::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  for (;;) {
    if (pending_at_ < pending_end_) {
      const size_t n = std::min(p.size(), pending_end_ - pending_at_);
      std::memcpy(p.data(), pending_.data() + pending_at_, n);
      pending_at_ += n;
      co_return n;
    }
    if (read_err_) co_return Fail(*read_err_);
    if (client_ && !wrote_) {
      // The server answers only after the client's first record: send an empty one so that a
      // protocol whose server speaks first does not wait for ever.
      if (!co_await write_mu_.Lock()) co_return Fail(ErrCanceled());
      notify::AsyncMutex::Guard unlock(&write_mu_);
      // Checked again under the lock, since a Write may have sent the first record while this call
      // waited.
      if (!wrote_) {
        wrote_ = true;
        if (auto w = co_await writeRecords({}, true); !w) co_return Fail(w.error());
      }
    }
    if (auto r = co_await nextRecord(); !r) {
      // A timeout is not stored, so the next Read can carry on; any other failure here is returned
      // by all later reads once pending data is gone.
      if (!r.error().IsTimeout()) read_err_ = r.error();
      co_return Fail(r.error());
    }
  }
}

}  // namespace zelk::restls
