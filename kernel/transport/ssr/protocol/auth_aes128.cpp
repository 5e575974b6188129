// auth_aes128_md5 and auth_aes128_sha1: frames keyed per frame by the user key and a frame
// counter, a first frame that names the user and carries an AES-encrypted block of time,
// identity and lengths, and datagrams with a user id and a MAC.
#include <cstring>

#include <openssl/evp.h>

#include "kernel/transport/ssr/protocol/framed.h"

namespace zelk::ssr::protocol {
namespace {

// A frame's total length, MACs and padding included, must stay below this.
constexpr size_t kMaxFrame = 8192;
// The fixed start of the first frame: 1 random byte, a 6-byte MAC, a 4-byte user id, a 16-byte
// encrypted block and a 4-byte MAC.
constexpr size_t kAuthHead = 31;

Error ErrMac() { return Error("auth_aes128 decode data wrong mac"); }
Error ErrLength() { return Error("auth_aes128 decode data wrong length"); }
Error ErrChecksum() { return Error("auth_aes128 decode data wrong checksum"); }

struct Function {
  // This is mixed into the key of the encrypted block, so both ends must use the same text.
  std::string salt;
  HmacMethod hmac;
  HashDigestMethod hash_digest;
};

struct Shared {
  Base base;
  Function fn;
  UserData user;
  std::optional<std::array<std::byte, 4>> param_user_id;  // the server's one named user
};

size_t GetRandDataLengthForPackAuthData(size_t n) { return n > 400 ? RandN(512) : RandN(1024); }

// Uniform in [0, m) from a 53-bit fraction; the trapezoid shape is off for the shape value
// the callers give.
size_t TrapezoidRandom(int64_t m) {
  if (m <= 0) return 0;
  double u = double(tools::RandUint64() >> 11) * 0x1.0p-53;
  return size_t(double(m) * u);
}

// Chooses the padding from the payload size n. For n = 500 it is below 951, for 1000 below 451,
// and for 1451 it is zero. For 2000 it is below 911, and from 2911 on it comes from RandN(32). A
// large enough full turns padding off altogether.
size_t GetRandDataLengthForPackData(size_t n, size_t full, int overhead) {
  if (int64_t(full) >= 32768 - int64_t(overhead)) return 0;
  int64_t v = 1451 - int64_t(n);
  if (v == 0) return 0;
  if (v < 0) return v > -1460 ? TrapezoidRandom(2911 - int64_t(n)) : RandN(32);
  if (n > 900) return RandN(size_t(v));
  return TrapezoidRandom(v);
}

// Decrypts one CBC block with an all-zero iv. The key and the block must each have at least 16
// bytes, as neither size is checked here.
Result<Bytes> DecryptBlock(View key, View block) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  unsigned char iv[16] = {};
  unsigned char out[32];
  int n = 0;
  bool ok = ctx &&
            EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               iv) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(block.data()), 16) == 1 && n == 16;
  // Freeing a null context is allowed, so this one call serves every outcome above.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Error("aes-128-cbc: cannot decrypt the block"));
  auto* b = reinterpret_cast<const std::byte*>(out);
  return Bytes(b, b + 16);
}

class AuthAES128 final : public FramedProtocol {
 public:
  // The key is read through shared_, because the parameter has been moved from by then. This
  // relies on shared_ being declared before user_key_. A server starts with the proxy key until
  // the first frame names a user.
  AuthAES128(std::shared_ptr<const Shared> shared, std::shared_ptr<AuthDataSource> source, bool server)
      : FramedProtocol(std::move(source), server, 8100),
        shared_(std::move(shared)),
        user_key_(server ? shared_->base.key : shared_->user.user_key) {}

  Result<void> EncodePacket(Bytes& buf, View b) override {
    size_t at = buf.size();
    tools::Append(buf, b);
    if (server_) {
      AppendMac(buf, shared_->fn.hmac, shared_->base.key, View(buf).subspan(at), 4);
      return {};
    }
    // The user id goes in before the MAC, so the MAC covers it too. The server's packets carry no
    // id and are keyed by the proxy key.
    tools::Append(buf, shared_->user.user_id);
    AppendMac(buf, shared_->fn.hmac, shared_->user.user_key, View(buf).subspan(at), 4);
    return {};
  }

  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override {
    // A server expects a 4-byte id and a 4-byte MAC at the end. In a 20-byte datagram the payload
    // is bytes 0 to 11, the id 12 to 15 and the MAC 16 to 19. The result is a view into b, not a
    // copy.
    size_t tail = server_ ? 8 : 4;
    if (b.size() < tail) return Fail(ErrLength());
    Bytes key = server_ ? UserKeyOf(b.data() + b.size() - 8) : shared_->base.key;
    auto mac = shared_->fn.hmac(key, b.first(b.size() - 4));
    if (std::memcmp(mac.data(), b.data() + b.size() - 4, 4) != 0) return Fail(ErrChecksum());
    return b.first(b.size() - tail);
  }

 private:
  // A clone shares the settings and the auth source, but starts with its own frame counters at 1.
  std::shared_ptr<FramedProtocol> Clone() const override {
    return std::make_shared<AuthAES128>(shared_, source_, server_);
  }
  View ProxyKey() const override { return shared_->base.key; }

  // Reads four bytes at id. An id other than the configured one is not an error here: it selects
  // the proxy key.
  Bytes UserKeyOf(const std::byte* id) const {
    if (shared_->param_user_id && std::memcmp(id, shared_->param_user_id->data(), 4) == 0)
      return shared_->user.user_key;
    return shared_->base.key;
  }

  void PackAuthData(Bytes& out, View d) override {
    auto& mac = shared_->fn.hmac;
    size_t r = GetRandDataLengthForPackAuthData(d.size());
    size_t at = out.size();
    Bytes hk = HeaderKey();
    out.push_back(std::byte(RandN(256)));
    AppendMac(out, mac, hk, View(out).subspan(at, 1), 6);
    tools::Append(out, shared_->user.user_id);
    // 35 is the 31-byte head plus the closing 4-byte MAC. With 100 bytes of data and r = 200 the
    // total is 335: data starts at 231 and the MAC at 331. If the block cannot be made, out is
    // emptied, including anything it held before.
    if (!auth_.PutEncryptedData(out, user_key_, shared_->fn.salt, int(d.size() + r + 35), int(r))) {
      out.clear();
      return;
    }
    AppendMac(out, mac, hk, View(out).subspan(at + 7, 20), 4);
    tools::RandBytes(std::span(tools::Grow(out, r), r));
    tools::Append(out, d);
    AppendMac(out, mac, user_key_, View(out).subspan(at), 4);
  }

  void PackData(Bytes& out, View d, size_t full) override {
    auto& mac = shared_->fn.hmac;
    size_t r = GetRandDataLengthForPackData(d.size(), full, shared_->base.overhead);
    // Each frame uses up one counter value. The receiver counts in the same way from 1, so a
    // skipped or repeated frame would leave the two ends with different keys.
    Bytes fk = KeyWithID(user_key_, pack_id_++);
    // The 9 is 2 bytes of length, 2 of its MAC, 1 that introduces the padding and 4 of closing
    // MAC; from r = 128 the introduction takes 3. So 50 bytes with r = 100 make 159, and with r =
    // 200 they make 261.
    size_t total = d.size() + r + (r < 128 ? 9 : 11);
    size_t at = out.size();
    tools::PutLE16(tools::Grow(out, 2), uint32_t(total));
    AppendMac(out, mac, fk, View(out).subspan(at, 2), 2);
    AppendRandSection(out, r, false);
    tools::Append(out, d);
    AppendMac(out, mac, fk, View(out).subspan(at, total - 4), 4);
  }

  Step DecodeFrame(Bytes& decoded, std::span<std::byte> frame) override {
    auto& mac = shared_->fn.hmac;
    Bytes rk = KeyWithID(user_key_, recv_id_);
    // The caller must supply at least four bytes. The length has its own MAC, so it is verified
    // before it decides how much more to wait for.
    if (std::memcmp(mac(rk, View(frame).first(2)).data(), frame.data() + 2, 2) != 0) return Bad(ErrMac(), false);
    size_t total = tools::LE16(frame.data());
    if (total < 7 || total >= kMaxFrame) return Bad(ErrLength());
    // The frame is not complete yet. recv_id_ has not moved, so the next attempt derives the same
    // key.
    if (frame.size() < total) return {};
    if (std::memcmp(mac(rk, View(frame).first(total - 4)).data(), frame.data() + total - 4, 4) != 0)
      return Bad(ErrChecksum());
    ++recv_id_;
    auto start = SkipRandSection(frame, 4, total - 4, false);
    if (!start) return Bad(ErrLength());
    tools::Append(decoded, View(frame).subspan(*start, total - 4 - *start));
    return Step{total};
  }

  Result<void> DecodeAuthData(Bytes& decoded, Bytes& under) override {
    // Too few bytes is not a failure: nothing is consumed and has_recv_header_ stays unset.
    if (under.size() < kAuthHead) return {};
    auto& mac = shared_->fn.hmac;
    View head = View(under).first(kAuthHead);
    Bytes hk = HeaderKey();
    if (std::memcmp(mac(hk, head.first(1)).data(), head.data() + 1, 6) != 0 ||
        std::memcmp(mac(hk, head.subspan(7, 20)).data(), head.data() + 27, 4) != 0)
      return Fail(ErrMac());
    // The key must be set before the block is decrypted, since the block's key is derived from it.
    // It also stays in use for later frames in both directions.
    user_key_ = UserKeyOf(head.data() + 7);
    auto block = DecryptBlock(EncryptedDataKey(user_key_, shared_->fn.salt), head.subspan(11, 16));
    if (!block) return Fail(block.error());
    size_t total = tools::LE16(block->data() + 12);
    size_t r = tools::LE16(block->data() + 14);
    // The lower bound keeps the payload length below from wrapping around. With r = 200 the
    // smallest total is 235, which means an empty payload.
    if (total < kAuthHead + r + 4 || total >= kMaxFrame) return Fail(ErrLength());
    if (under.size() < total) return {};
    View frame = View(under).first(total);
    if (std::memcmp(mac(user_key_, frame.first(total - 4)).data(), frame.data() + total - 4, 4) != 0)
      return Fail(ErrChecksum());
    tools::Append(decoded, frame.subspan(kAuthHead + r, total - 4 - kAuthHead - r));
    // frame is a view into under, so the payload has to be copied out before these bytes are
    // consumed.
    Consume(under, total);
    has_recv_header_ = true;
    return {};
  }

  std::shared_ptr<const Shared> shared_;
  Bytes user_key_;  // the client's own; on a server, the key of the user the client named
  uint32_t pack_id_ = 1;
  uint32_t recv_id_ = 1;
};

}  // namespace

ProtocolPtr NewAuthAES128(const Base& base, bool sha1, bool server) {
  auto shared = std::make_shared<Shared>();
  shared->base = base;
  shared->fn = sha1 ? Function{"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum}
                    : Function{"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum};
  shared->user = InitUserData(base.param, shared->fn.salt, base.key, shared->fn.hash_digest);
  // Set on a server only. The settings are complete before the protocol object takes them as
  // const, so its clones can share them.
  if (server) shared->param_user_id = ParamUserID(base.param);
  return std::make_shared<AuthAES128>(std::move(shared), std::make_shared<AuthDataSource>(), server);
}

}  // namespace zelk::ssr::protocol
