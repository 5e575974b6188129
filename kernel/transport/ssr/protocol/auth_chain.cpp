// auth_chain_a and auth_chain_b: RC4-enciphered payload hidden at a random place inside
// random data; every frame's HMAC-MD5 masks the next frame's length and seeds the generator
// that draws its random length. auth_chain_b draws those lengths from two lists made from the
// key, so that frames cluster on a few sizes.
#include <algorithm>
#include <cstring>

#include "kernel/transport/shadowsocks/core/cipher.h"
#include "kernel/transport/shadowsocks/shadowstream/cipher.h"
#include "kernel/transport/ssr/protocol/framed.h"

namespace zelk::ssr::protocol {
namespace {

constexpr size_t kMaxChunk = 2800;
constexpr size_t kMaxFrameData = 4096;
constexpr size_t kChainAuthHead = 36;
constexpr uint64_t kStartModulus = 8589934609ull;

Error ErrChainLength() { return Error("auth_chain decode data wrong length"); }
Error ErrChainChecksum() { return Error("auth_chain decode data wrong checksum"); }

// Derives a 16-byte key from the Base64 text of both inputs. Each call returns a stream at
// position 0, so the two ends agree only if they use the same key and hash and encipher the same
// bytes in the same order.
shadowstream::KeyStreamPtr RC4For(View user_key, View hash) {
  return shadowstream::NewRC4(shadowsocks::core::Kdf(B64(user_key) + B64(hash), 16));
}

// The bounds are strict: a length of exactly 1300 still falls in the 127 class, and 400 in the
// 1021 class. For n = 100 and v = 5000 the result is 5000 % 1021 = 916.
size_t ByLength(size_t n, uint64_t v) {
  if (n > 1300) return size_t(v % 31);
  if (n > 900) return size_t(v % 127);
  if (n > 400) return size_t(v % 521);
  return size_t(v % 1021);
}

// r must not be zero, since it is a divisor; callers test it first. The result is at most r - 1,
// so at least one random byte follows the payload.
size_t RandStart(size_t r, tools::XorShift128Plus& g) { return size_t((g.Next() % kStartModulus) % r); }

size_t UDPGetRandLength(View hash, tools::XorShift128Plus& g) {
  g.InitFromBin(hash);
  return size_t(g.Next() % 127);
}

struct ChainShared {
  Base base;
  std::string salt;
  bool chain_b = false;
  UserData user;
  std::optional<std::array<std::byte, 4>> param_user_id;
  DataSizes sizes;  // auth_chain_b

  Bytes UserKeyOf(const std::byte* id) const {
    if (param_user_id && std::memcmp(id, param_user_id->data(), 4) == 0) return user.user_key;
    return base.key;
  }

  // Reseeds the generator from the previous MAC and n, so both ends compute the same length
  // without sending it, and a repeated call gives the same answer. RandStart takes the next draw
  // from that state, so the number and order of draws here is part of the protocol.
  size_t RandLength(size_t n, std::span<std::byte> hash, tools::XorShift128Plus& g) const {
    if (!chain_b) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(hash, int(n));
      return ByLength(n, g.Next());
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(hash, int(n));
    uint64_t t = n + uint64_t(std::max(base.overhead, 0));
    auto pick = [&](const std::vector<uint64_t>& list, size_t& p, size_t& q) -> std::optional<size_t> {
      p = size_t(std::lower_bound(list.begin(), list.end(), t) - list.begin());
      // p is the first entry not below t, so list[q] - t cannot underflow. With the list 100, 500,
      // 900, 1200 and t = 400, p is 1; a draw of 1 picks 900 and gives 500 random bytes, while a
      // draw of 3 runs past the end and misses.
      q = p + size_t(g.Next() % list.size());
      if (q < list.size()) return size_t(list[q] - t);
      return std::nullopt;
    };
    size_t p = 0, q = 0;
    if (auto v = pick(sizes.list1, p, q)) return *v;
    if (auto v = pick(sizes.list2, p, q)) return *v;
    // Reached after both lists miss. With 8 entries in list2 and p = 5, draws 3 to 6 end here with
    // 0, and only the largest draw, 7, goes on to ByLength.
    if (q < p + sizes.list2.size() - 1) return 0;
    return ByLength(n, g.Next());
  }
};

// One direction of a connection: the last MAC, the key stream, the generator and the count.
struct Chain {
  std::array<std::byte, 16> hash{};
  shadowstream::KeyStreamPtr rc4;
  tools::XorShift128Plus rng;
  uint32_t id = 1;
};

// On a stream, PackAuthData on the client and DecodeAuthData on the server must run first: they
// fill both chains, with send_ and recv_ swapped between the ends. After that PackData and
// DecodeFrame each advance one chain, frame by frame. Datagrams use neither the MAC chain nor the
// running key streams; each is keyed from its own salt.
class AuthChain final : public FramedProtocol {
 public:
  AuthChain(std::shared_ptr<const ChainShared> shared, std::shared_ptr<AuthDataSource> source, bool server)
      : FramedProtocol(std::move(source), server, kMaxChunk),
        shared_(std::move(shared)),
        user_key_(server ? shared_->base.key : shared_->user.user_key) {}

  // Layout: enciphered payload, r random bytes, salt, the masked user id from a client, one MAC
  // byte. The trailer is 8 bytes both ways: 3 + 4 + 1 from a client, 7 + 1 from a server. The salt
  // is hashed under the proxy key, so a server can unmask the id before it knows the user's key.
  Result<void> EncodePacket(Bytes& buf, View b) override {
    auto& key = shared_->base.key;
    size_t at = buf.size();
    Bytes salt = tools::RandBytes(server_ ? 7 : 3);
    auto u = tools::HmacMD5(key, salt);
    size_t r = UDPGetRandLength(u, send_.rng);
    auto* p = tools::Grow(buf, b.size());
    if (!b.empty()) std::memcpy(p, b.data(), b.size());
    RC4For(user_key_, u)->XORKeyStream(p, p, b.size());
    tools::RandBytes(std::span(tools::Grow(buf, r), r));
    tools::Append(buf, salt);
    if (!server_) {
      auto* id = tools::Grow(buf, 4);
      for (size_t i = 0; i < 4; ++i) id[i] = shared_->user.user_id[i] ^ u[i];
    }
    AppendMac(buf, tools::HmacMD5, user_key_, View(buf).subspan(at), 1);
    return {};
  }

  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override {
    size_t n = b.size();
    if (n < 9) return Fail(ErrChainLength());
    auto& key = shared_->base.key;
    Bytes u;
    if (server_) {
      u = tools::HmacMD5(key, View(b).subspan(n - 8, 3));
      std::array<std::byte, 4> id;
      for (size_t i = 0; i < 4; ++i) id[i] = b[n - 5 + i] ^ u[i];
      user_key_ = shared_->UserKeyOf(id.data());
    } else {
      u = tools::HmacMD5(key, View(b).subspan(n - 8, 7));
    }
    if (tools::HmacMD5(user_key_, View(b).first(n - 1))[0] != b[n - 1]) return Fail(ErrChainChecksum());
    size_t r = UDPGetRandLength(u, recv_.rng);
    // r comes from the hash, not from the datagram's size, so it may exceed what is there. With n
    // = 50, r = 42 leaves an empty payload and r = 43 is refused, before n - r - 8 could wrap.
    if (r + 8 > n) return Fail(ErrChainLength());
    auto payload = b.first(n - r - 8);
    RC4For(user_key_, u)->XORKeyStream(payload.data(), payload.data(), payload.size());
    return payload;
  }

 private:
  std::shared_ptr<FramedProtocol> Clone() const override {
    return std::make_shared<AuthChain>(shared_, source_, server_);
  }
  View ProxyKey() const override { return shared_->base.key; }

  View ServerFirstWrite(View b, Bytes& scratch) override {
    // The server's first frame leads with two bytes the client drops.
    scratch = tools::RandBytes(2);
    tools::Append(scratch, b);
    return scratch;
  }

  // Both directions start from the same key but own separate streams, so sending does not move the
  // receiving position.
  void InitRC4(View client_hash) {
    send_.rc4 = RC4For(user_key_, client_hash);
    recv_.rc4 = RC4For(user_key_, client_hash);
  }

  // Writes a 36-byte head: 4 random bytes, 8 bytes of client_hash, the masked id (4), the
  // encrypted block (16) and 4 bytes of server_hash. The two hashes become the first links of the
  // send and receive chains. The data d then follows as an ordinary frame.
  void PackAuthData(Bytes& out, View d) override {
    size_t at = out.size();
    tools::RandBytes(std::span(tools::Grow(out, 4), 4));
    auto client_hash = tools::HmacMD5(HeaderKey(), View(out).subspan(at, 4));
    std::memcpy(send_.hash.data(), client_hash.data(), 16);
    InitRC4(client_hash);
    tools::Append(out, View(client_hash).first(8));
    auto* id = tools::Grow(out, 4);
    // The mask is taken from bytes 8 to 11 of the hash, which come after the 8 bytes written to
    // the wire.
    for (size_t i = 0; i < 4; ++i) id[i] = shared_->user.user_id[i] ^ client_hash[8 + i];
    if (!auth_.PutEncryptedData(out, user_key_, shared_->salt, shared_->base.overhead, 0)) {
      out.clear();
      return;
    }
    // Covers the 20 bytes after the first 12: the masked id and the encrypted block.
    auto server_hash = tools::HmacMD5(user_key_, View(out).subspan(at + 12, 20));
    std::memcpy(recv_.hash.data(), server_hash.data(), 16);
    tools::Append(out, View(server_hash).first(4));
    PackData(out, d, d.size());
  }

  // The length, the random size and the start all depend on the previous MAC, so they are computed
  // before the new MAC replaces it. With 5 payload bytes, r = 10 and start = 4, the frame is 2 + 4
  // + 5 + 6 + 2 = 19 bytes, that is d + r + 4.
  void PackData(Bytes& out, View d, size_t) override {
    Bytes fk = KeyWithID(user_key_, send_.id++);
    size_t at = out.size();
    tools::PutLE16(tools::Grow(out, 2), uint32_t(d.size()) ^ tools::LE16(send_.hash.data() + 14));
    size_t r = shared_->RandLength(d.size(), send_.hash, send_.rng);
    size_t start = d.empty() || r == 0 ? 0 : RandStart(r, send_.rng);
    tools::RandBytes(std::span(tools::Grow(out, start), start));
    auto* p = tools::Grow(out, d.size());
    if (!d.empty()) {
      std::memcpy(p, d.data(), d.size());
      send_.rc4->XORKeyStream(p, p, d.size());
    }
    tools::RandBytes(std::span(tools::Grow(out, r - start), r - start));
    auto m = tools::HmacMD5(fk, View(out).subspan(at));
    std::memcpy(send_.hash.data(), m.data(), 16);
    tools::Append(out, View(m).first(2));
  }

  // Runs again from the start when a frame arrives in pieces, so the hash, the key stream and the
  // id stay untouched until the whole frame is present and its MAC matches. RandLength reseeds the
  // generator, so the repeat finds the same r.
  Step DecodeFrame(Bytes& decoded, std::span<std::byte> frame) override {
    if (!recv_.rc4) return Bad(ErrChainChecksum());  // the server spoke before our first frame
    Bytes rk = KeyWithID(user_key_, recv_.id);
    size_t d = (tools::LE16(frame.data()) ^ tools::LE16(recv_.hash.data() + 14));
    size_t r = shared_->RandLength(d, recv_.hash, recv_.rng);
    if (d + r >= kMaxFrameData) return Bad(ErrChainLength());
    if (frame.size() < d + r + 4) return {};
    auto m = tools::HmacMD5(rk, View(frame).first(d + r + 2));
    if (std::memcmp(m.data(), frame.data() + d + r + 2, 2) != 0) return Bad(ErrChainChecksum());
    std::memcpy(recv_.hash.data(), m.data(), 16);
    // Must use the same condition as PackData and follow RandLength on the same generator, or the
    // payload would be sought at another offset. The 2 skips the length field.
    size_t start = 2 + (d > 0 && r > 0 ? RandStart(r, recv_.rng) : 0);
    auto payload = frame.subspan(start, d);
    recv_.rc4->XORKeyStream(payload.data(), payload.data(), d);
    // The two leading bytes from ServerFirstWrite are enciphered with the payload, so they are
    // dropped only after decryption, which keeps the key stream in step.
    if (!server_ && recv_.id == 1) {
      if (d < 2) return Bad(ErrChainLength());
      payload = payload.subspan(2);
    }
    tools::Append(decoded, payload);
    ++recv_.id;
    return Step{d + r + 4};
  }

  Result<void> DecodeAuthData(Bytes&, Bytes& under) override {
    // Returning success with has_recv_header_ still unset makes Decode keep the bytes and wait for
    // more.
    if (under.size() < kChainAuthHead) return {};
    View head = View(under).first(kChainAuthHead);
    auto client_hash = tools::HmacMD5(HeaderKey(), head.first(4));
    if (std::memcmp(client_hash.data(), head.data() + 4, 8) != 0) return Fail(ErrChainChecksum());
    std::array<std::byte, 4> id;
    for (size_t i = 0; i < 4; ++i) id[i] = head[12 + i] ^ client_hash[8 + i];
    user_key_ = shared_->UserKeyOf(id.data());
    auto server_hash = tools::HmacMD5(user_key_, head.subspan(12, 20));
    if (std::memcmp(server_hash.data(), head.data() + 32, 4) != 0) return Fail(ErrChainChecksum());
    // Mirror of PackAuthData: what the client sends with is what the server receives with.
    // Swapping these two would break the first frame's length.
    std::memcpy(recv_.hash.data(), client_hash.data(), 16);
    std::memcpy(send_.hash.data(), server_hash.data(), 16);
    InitRC4(client_hash);
    Consume(under, kChainAuthHead);
    has_recv_header_ = true;
    return {};
  }

  std::shared_ptr<const ChainShared> shared_;
  Bytes user_key_;  // the client's own; on a server, the key of the user the client named
  Chain send_;      // the client's chain on a client, the server's on a server
  Chain recv_;
};

}  // namespace

// Both ends must build the same lists, so the order of draws is fixed: size of list1, its entries,
// size of list2, its entries. The sizes are 4 to 11 and 8 to 23, so neither list is empty and
// RandLength can divide by them.
DataSizes InitDataSize(View key) {
  DataSizes s;
  tools::XorShift128Plus g;
  g.InitFromBin(key);
  auto fill = [&](std::vector<uint64_t>& list, uint64_t count) {
    // The chained remainders favour small values: after the first step 60, 1500 and 2100 all end
    // as 60. Results run from 0 to 1439.
    for (uint64_t i = 0; i < count; ++i) list.push_back(g.Next() % 2340 % 2040 % 1440);
    std::sort(list.begin(), list.end());
  };
  fill(s.list1, g.Next() % 8 + 4);
  fill(s.list2, g.Next() % 16 + 8);
  return s;
}

// The shared settings are filled in completely here and are const from then on, because every
// clone reads the same object.
ProtocolPtr NewAuthChain(const Base& base, bool chain_b, bool server) {
  auto shared = std::make_shared<ChainShared>();
  shared->base = base;
  shared->chain_b = chain_b;
  shared->salt = chain_b ? "auth_chain_b" : "auth_chain_a";
  shared->user = InitUserData(base.param, shared->salt, base.key, nullptr);
  if (server) shared->param_user_id = ParamUserID(base.param);
  if (chain_b) shared->sizes = InitDataSize(base.key);
  return std::make_shared<AuthChain>(std::move(shared), std::make_shared<AuthDataSource>(), server);
}

}  // namespace zelk::ssr::protocol
