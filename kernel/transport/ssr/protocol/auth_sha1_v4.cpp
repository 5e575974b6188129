// auth_sha1_v4: frames of a big-endian length with a CRC-32 check of it, random padding,
// payload and an Adler-32 checksum; the first client frame carries the client identity and
// an HMAC-SHA1 under the IV and key. Datagrams pass untouched.
#include <cstring>

#include "kernel/transport/ssr/protocol/framed.h"

namespace zelk::ssr::protocol {
namespace {

constexpr std::string_view kSalt = "auth_sha1_v4";
constexpr size_t kSha1MaxFrame = 8192;

Error ErrCRC() { return Error("auth_sha1_v4 decode data wrong crc32"); }
Error ErrSha1Length() { return Error("auth_sha1_v4 decode data wrong length"); }
Error ErrAdler() { return Error("auth_sha1_v4 decode data wrong adler32"); }
Error ErrHeaderMac() { return Error("auth_sha1_v4 decode data wrong hmac"); }

// Large payloads get no padding, which keeps frames under kSha1MaxFrame: a full 8100-byte chunk
// makes 8100 + 4 + 1 + 4 = 8109 bytes.
size_t GetRandDataLength(size_t n) {
  if (n > 1200) return 0;
  if (n > 400) return RandN(256);
  return RandN(512);
}

// The padding plus its length prefix, one byte below 128 and three from there on: 100 gives 101
// and 200 gives 203. It must match what AppendRandSection writes, since the total is sent before
// the section is built.
size_t SectionSize(size_t r) { return r < 128 ? r + 1 : r + 3; }

// The salt and proxy key enter the checksum, so a server can reject a first frame made for another
// key or protocol after only six bytes.
uint32_t HeaderCheck(uint32_t total, View key) {
  Bytes b(2);
  tools::PutBE16(b.data(), total);
  tools::AppendText(b, kSalt);
  tools::Append(b, key);
  return tools::CRC32(b);
}

class AuthSHA1V4 final : public FramedProtocol {
 public:
  AuthSHA1V4(std::shared_ptr<const Base> base, std::shared_ptr<AuthDataSource> source, bool server)
      : FramedProtocol(std::move(source), server, 8100), base_(std::move(base)) {}

  packet::EnhancePacketConnPtr PacketConn(packet::EnhancePacketConnPtr pc) override { return pc; }
  Result<void> EncodePacket(Bytes& buf, View b) override {
    tools::Append(buf, b);
    return {};
  }
  Result<std::span<std::byte>> DecodePacket(std::span<std::byte> b) override { return b; }

 private:
  std::shared_ptr<FramedProtocol> Clone() const override {
    return std::make_shared<AuthSHA1V4>(base_, source_, server_);
  }
  View ProxyKey() const override { return base_->key; }

  void PackAuthData(Bytes& out, View d) override {
    size_t r = GetRandDataLength(d.size() + 12);
    // Head, padding section, identity, data and MAC: 20 data bytes with r = 100 give 20 + 6 + 101
    // + 12 + 10 = 149. The 12 identity bytes also count towards the padding class chosen above.
    size_t total = d.size() + 6 + SectionSize(r) + 12 + 10;
    size_t at = out.size();
    auto* p = tools::Grow(out, 6);
    tools::PutBE16(p, uint32_t(total));
    tools::PutLE32(p + 2, HeaderCheck(uint32_t(total), base_->key));
    AppendRandSection(out, r, true);
    auth_.PutAuthData(out);
    tools::Append(out, d);
    AppendMac(out, tools::HmacSHA1, HeaderKey(), View(out).subspan(at, total - 10), 10);
  }

  void PackData(Bytes& out, View d, size_t) override {
    size_t r = GetRandDataLength(d.size());
    size_t total = d.size() + 4 + SectionSize(r) + 4;
    size_t at = out.size();
    auto* p = tools::Grow(out, 4);
    tools::PutBE16(p, uint32_t(total));
    tools::PutLE16(p + 2, tools::CRC32(View(p, 2)) & 0xFFFF);
    AppendRandSection(out, r, true);
    tools::Append(out, d);
    // The checksum's range ends before the four new bytes, so it does not matter which argument is
    // evaluated first.
    tools::PutLE32(tools::Grow(out, 4), tools::Adler32(View(out).subspan(at, total - 4)));
  }

  Step DecodeFrame(Bytes& decoded, std::span<std::byte> frame) override {
    // The one error here that does not switch the connection to raw mode; Decode still drops the
    // buffered bytes. The length is checked before it is used, so a corrupt one does not leave the
    // reader waiting for bytes that may not come.
    if ((tools::CRC32(View(frame).first(2)) & 0xFFFF) != tools::LE16(frame.data() + 2)) return Bad(ErrCRC(), false);
    size_t total = tools::BE16(frame.data());
    if (total < 7 || total >= kSha1MaxFrame) return Bad(ErrSha1Length());
    if (frame.size() < total) return {};
    if (tools::Adler32(View(frame).first(total - 4)) != tools::LE32(frame.data() + total - 4)) return Bad(ErrAdler());
    auto start = SkipRandSection(frame, 4, total - 4, true);
    if (!start) return Bad(ErrSha1Length());
    tools::Append(decoded, View(frame).subspan(*start, total - 4 - *start));
    return Step{total};
  }

  Result<void> DecodeAuthData(Bytes& decoded, Bytes& under) override {
    if (under.size() < 6) return {};
    size_t total = tools::BE16(under.data());
    if (tools::LE32(under.data() + 2) != HeaderCheck(uint32_t(total), base_->key)) return Fail(ErrCRC());
    // 29 is the smallest first frame: 6 head bytes, a 1-byte padding section, 12 of identity and
    // 10 of MAC, with no data.
    if (total < 29 || total >= kSha1MaxFrame) return Fail(ErrSha1Length());
    if (under.size() < total) return {};
    View frame = View(under).first(total);
    auto mac = tools::HmacSHA1(HeaderKey(), frame.first(total - 10));
    if (std::memcmp(mac.data(), frame.data() + total - 10, 10) != 0) return Fail(ErrHeaderMac());
    auto start = SkipRandSection(frame, 6, total - 10, true);
    // The padding length comes from the peer, so the identity must be shown to end before the MAC;
    // otherwise the subtraction below would wrap.
    if (!start || *start + 12 > total - 10) return Fail(ErrSha1Length());
    tools::Append(decoded, frame.subspan(*start + 12, total - 10 - *start - 12));
    Consume(under, total);
    has_recv_header_ = true;
    return {};
  }

  std::shared_ptr<const Base> base_;
};

}  // namespace

// The identity source is made once here and passed on by Clone, so connection ids run on across
// all connections of this instance.
ProtocolPtr NewAuthSHA1V4(const Base& base, bool server) {
  return std::make_shared<AuthSHA1V4>(std::make_shared<const Base>(base), std::make_shared<AuthDataSource>(), server);
}

}  // namespace zelk::ssr::protocol
