/*
 * Runs the encrypted connection, with separate lazy set-up for each direction. The first read
 * takes the peer's IV off the stream and builds a Reader; the first write sends this side's IV and
 * builds a Writer; later calls go straight to them. Calls in one direction share a key stream and
 * a work buffer, so they must run one after another, in stream order.
 */
#include "kernel/transport/shadowsocks/shadowstream/stream.h"

#include <openssl/rand.h>

namespace zelk::shadowstream {

netio::Task<Result<size_t>> Writer::Write(std::span<const std::byte> p) {
  size_t done = 0;
  while (done < p.size()) {
    // p is const, so the ciphertext goes through buf_: 5,000 bytes are cut into pieces of 2,048,
    // 2,048 and 904.
    size_t n = std::min(p.size() - done, buf_.size());
    ks_->XORKeyStream(buf_.data(), p.data() + done, n);
    auto w = co_await w_->Write(std::span(buf_).first(n));
    if (!w) co_return Fail(w.error());
    done += *w;
  }
  co_return done;
}

netio::Task<Result<int64_t>> Writer::ReadFrom(netio::Conn& src) {
  int64_t total = 0;
  for (;;) {
    auto r = co_await src.Read(buf_);
    if (!r) {
      // End of input is the normal way out of the copy and yields the total; other errors drop the
      // count.
      if (r.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(r.error());
    }
    ks_->XORKeyStream(buf_.data(), buf_.data(), *r);
    auto w = co_await w_->Write(std::span(buf_).first(*r));
    if (!w) co_return Fail(w.error());
    total += int64_t(*r);
  }
}

netio::Task<Result<size_t>> Reader::Read(std::span<std::byte> p) {
  auto r = co_await r_->Read(p);
  if (!r) co_return Fail(r.error());
  ks_->XORKeyStream(p.data(), p.data(), *r);
  co_return *r;
}

netio::Task<Result<int64_t>> Reader::WriteTo(netio::Conn& dst) {
  int64_t total = 0;
  for (;;) {
    auto r = co_await r_->Read(buf_);
    if (!r) {
      if (r.error().Kind() == ErrorKind::kEof) co_return total;
      co_return Fail(r.error());
    }
    ks_->XORKeyStream(buf_.data(), buf_.data(), *r);
    auto w = co_await dst.Write(std::span(buf_).first(*r));
    if (!w) co_return Fail(w.error());
    total += int64_t(*w);
  }
}

Result<std::vector<std::byte>> Conn::ObtainWriteIV() {
  // A stored IV of full length was already drawn. InitWriter must send the same bytes an earlier
  // caller was given, or whatever that caller derived from them would not match the stream.
  if (write_iv_.size() == cipher_->IVSize()) return write_iv_;
  std::vector<std::byte> iv(cipher_->IVSize());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), int(iv.size())) != 1)
    return Fail(Error("crypto/rand: random source failed"));
  write_iv_ = iv;
  return iv;
}

netio::Task<Result<std::vector<std::byte>>> Conn::ObtainReadIV() {
  // The IV can be taken from the stream only once; reading again would swallow ciphertext.
  if (read_iv_.size() == cipher_->IVSize()) co_return read_iv_;
  std::vector<std::byte> iv(cipher_->IVSize());
  if (auto r = co_await netio::ReadFull(*conn_, iv); !r) co_return Fail(r.error());
  read_iv_ = iv;
  co_return iv;
}

netio::Task<Result<void>> Conn::InitReader() {
  auto iv = co_await ObtainReadIV();
  if (!iv) co_return Fail(iv.error());
  auto ks = cipher_->Decrypter(*iv);
  if (!ks) co_return Fail(ks.error());
  r_ = std::make_unique<Reader>(conn_, std::move(*ks));
  co_return Result<void>{};
}

netio::Task<Result<void>> Conn::InitWriter() {
  auto iv = ObtainWriteIV();
  if (!iv) co_return Fail(iv.error());
  // The IV has to go out ahead of any ciphertext, so w_ is set only after this write. Until then
  // NeedHandshake() stays true.
  if (auto w = co_await conn_->Write(*iv); !w) co_return Fail(w.error());
  auto ks = cipher_->Encrypter(*iv);
  if (!ks) co_return Fail(ks.error());
  w_ = std::make_unique<Writer>(conn_, std::move(*ks));
  co_return Result<void>{};
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->Read(p);
}

netio::Task<Result<int64_t>> Conn::WriteTo(netio::Conn& dst) {
  if (!r_)
    if (auto i = co_await InitReader(); !i) co_return Fail(i.error());
  co_return co_await r_->WriteTo(dst);
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  // Even an empty p sends the IV on the first call.
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->Write(p);
}

netio::Task<Result<int64_t>> Conn::ReadFrom(netio::Conn& src) {
  if (!w_)
    if (auto i = co_await InitWriter(); !i) co_return Fail(i.error());
  co_return co_await w_->ReadFrom(src);
}

std::shared_ptr<Conn> NewConn(netio::ConnPtr conn, CipherPtr cipher) {
  return std::make_shared<Conn>(std::move(conn), std::move(cipher));
}

}  // namespace zelk::shadowstream
