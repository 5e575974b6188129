/*
 * Wraps a VLESS stream in the Vision framing and moves each direction to the raw transport when
 * its command 2 has passed. NewConn finds the outer security layer and the transport beneath it,
 * then builds a Conn whose reader_ and writer_ both start on the VLESS stream. Reads go through
 * ReadFramed until a command ends the framing, and writes go through WriteFramed until
 * write_filter_ drops. Both directions feed FilterTLS, whose shared result decides which command
 * the writer sends. Reading and writing switch separately, so one may be direct while the other is
 * still framed.
 */
#include "kernel/transport/vless/vision/conn.h"

#include <array>
#include <cstring>
#include <typeinfo>

#include "kernel/common/log/log.h"
#include "kernel/transport/vless/encryption/common_conn.h"

namespace zelk::vision {
namespace {

// The VLESS encryption records seen as a security layer: their decrypted bytes not yet read;
// they never hold unopened transport bytes.
class EncryptionLayer final : public netio::SecureLayer {
 public:
  explicit EncryptionLayer(std::shared_ptr<vless::encryption::CommonConn> c) : c_(std::move(c)) {}
  netio::ConnPtr RawConn() const override { return c_->Upstream(); }
  std::string_view LayerKind() const override { return "vless encryption"; }
  // Version 0 marks a layer that is not TLS, so NewConn does not hold it to TLS 1.3.
  uint16_t TLSVersion() const override { return 0; }
  bool HandshakeComplete() const override { return true; }
  size_t InputLen() const override { return c_->Input().size(); }
  size_t TakeInput(std::span<std::byte> p) override {
    auto in = c_->Input();
    size_t n = std::min(p.size(), in.size());
    // With nothing held the span's pointer may be null, which memcpy must not be given even for
    // zero bytes.
    if (n) std::memcpy(p.data(), in.data(), n);
    c_->ConsumeInput(n);
    return n;
  }
  size_t RawInputLen() const override { return c_->RawInputUnread(); }
  size_t TakeRawInput(std::span<std::byte>) override { return 0; }

 private:
  std::shared_ptr<vless::encryption::CommonConn> c_;
};

constexpr uint16_t kTLS13 = 0x0304;
constexpr std::array<std::byte, 3> kApplicationData{std::byte{0x17}, std::byte{0x03}, std::byte{0x03}};

// Looks only at the start of the piece: type and version of a TLS record. More than 6 bytes means
// the 5-byte record header and at least 2 bytes behind it, and it keeps the comparison inside p.
bool IsApplicationData(std::span<const std::byte> p) {
  return p.size() > 6 && std::equal(kApplicationData.begin(), kApplicationData.end(), p.begin());
}

}  // namespace

// reader_ and writer_ copy the member conn_, since the parameter has been moved from by then. This
// relies on conn_ being declared before them in the class.
Conn::Conn(netio::ConnPtr conn, netio::ConnPtr net_conn, std::shared_ptr<netio::SecureLayer> layer, utils::UUID user)
    : conn_(std::move(conn)),
      net_conn_(std::move(net_conn)),
      layer_(std::move(layer)),
      user_(user),
      reader_(conn_),
      writer_(conn_),
      write_once_user_(user) {}

int Conn::FilterTLS(std::span<const std::byte> packet) {
  std::lock_guard lock(traffic_mu_);
  return traffic_.FilterTLS(packet);
}

// Returns a copy, so the writer decides on one consistent state while the reader may go on
// updating it.
TrafficState Conn::Traffic() const {
  std::lock_guard lock(traffic_mu_);
  return traffic_;
}

// Asks for the larger room while this side's id is unsent or the peer's id has not been read.
size_t Conn::FrontHeadroom() const {
  bool uuid_pending = !uuid_sent_.load(std::memory_order_acquire) || read_filter_uuid_.load(std::memory_order_acquire);
  return uuid_pending ? kHeaderLen : kShortHeaderLen;
}

// Command 2 alone is not enough: read_process_ drops only after DrainOuterLayer has emptied the
// outer layer. Before that, a reader placed on net_conn_ would miss the held bytes.
bool Conn::ReadDirect() const {
  return !read_process_.load(std::memory_order_acquire) &&
         read_last_command_.load(std::memory_order_acquire) == CommandPaddingDirect;
}

// One direct direction is enough to get net_conn_ here, so the result does not tell which one
// switched. ReaderReplaceable and WriterReplaceable answer that for each direction.
netio::ConnPtr Conn::Upstream() const {
  if (write_direct_.load(std::memory_order_acquire) ||
      read_last_command_.load(std::memory_order_acquire) == CommandPaddingDirect) {
    return net_conn_;
  }
  return conn_;
}

bool Conn::ReaderReplaceable() const { return ReadDirect(); }

Result<void> Conn::Close() {
  if (ReadDirect() || write_direct_.load(std::memory_order_acquire)) return net_conn_->Close();
  return conn_->Close();
}

// ---- reading ----

netio::Task<Result<void>> Conn::ReadHeader() {
  std::array<std::byte, kHeaderLen> h;
  const bool with_uuid = read_filter_uuid_.load(std::memory_order_acquire);
  // Only the first frame starts with the 16-byte user id, so its header has 21 bytes and later
  // ones 5.
  const size_t len = with_uuid ? kHeaderLen : kShortHeaderLen;
  if (auto r = co_await netio::ReadFull(*reader_, std::span(h).first(len)); !r) co_return Fail(r.error());
  size_t i = 0;
  if (with_uuid) {
    read_filter_uuid_.store(false, std::memory_order_release);
    std::array<uint8_t, utils::UUID::kSize> id;
    std::memcpy(id.data(), h.data(), id.size());
    if (utils::UUID got(id); got != user_) {
      log::Errorln("XTLS Vision server responded unknown UUID: {}", got);
      co_return Failf("XTLS Vision server responded unknown UUID: {}", got);
    }
    i = utils::UUID::kSize;
  }
  uint8_t command = uint8_t(h[i]);
  // Both lengths are 16 bits, high byte first: 0x01 0x2C means 300 bytes.
  remaining_content_ = size_t(h[i + 1]) << 8 | size_t(h[i + 2]);
  remaining_padding_ = size_t(h[i + 3]) << 8 | size_t(h[i + 4]);
  // The command is only stored here. ReadFramed acts on it after this frame's content and padding
  // are used up.
  read_last_command_.store(command, std::memory_order_release);
  log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", command, remaining_content_,
               remaining_padding_);
  co_return Result<void>{};
}

// Discards padding in pieces of at most 2048 bytes, so 5000 go as 2048, 2048 and 904. The count
// drops after each successful read.
netio::Task<Result<void>> Conn::SkipPadding() {
  std::array<std::byte, 2048> scratch;
  while (remaining_padding_ > 0) {
    size_t n = std::min(remaining_padding_, scratch.size());
    if (auto r = co_await netio::ReadFull(*reader_, std::span(scratch).first(n)); !r) co_return Fail(r.error());
    remaining_padding_ -= n;
  }
  co_return Result<void>{};
}

// Hands over what the outer layer had already taken from the transport: decrypted bytes first,
// then unopened ones, as both precede anything still to come from net_conn_. With "DEF" and "GHI"
// held and room for 4, the first call gives "DEFG" and the second "HI". The done flags keep the
// position between calls.
size_t Conn::DrainOuterLayer(std::span<std::byte> p) {
  size_t moved = 0;
  if (!input_done_) {
    moved += layer_->TakeInput(p);
    if (layer_->InputLen() > 0) return moved;
    input_done_ = true;
  }
  if (!raw_input_done_) {
    moved += layer_->TakeRawInput(p.subspan(moved));
    if (layer_->RawInputLen() > 0) return moved;
    raw_input_done_ = true;
  }
  // Reached only with both stores empty; switching earlier would put new transport bytes ahead of
  // held ones.
  reader_ = net_conn_;
  read_process_.store(false, std::memory_order_release);
  log::Debugln("XTLS Vision direct read start");
  return moved;
}

// Each round serves the earliest bytes first: overflow, frame content, padding, and only then the
// stored command. Changing that order would mix up the stream or read a header from the middle of
// a frame.
netio::Task<Result<size_t>> Conn::ReadFramed(std::span<std::byte> p) {
  for (;;) {
    if (!remaining_buffer_.IsNull()) {
      size_t n = remaining_buffer_.Read(p);
      if (remaining_buffer_.IsEmpty()) remaining_buffer_.Release();
      if (n > 0) co_return n;
    }
    if (remaining_content_ > 0) {
      // Reads up to a whole buffer even for a small caller, but never past the frame's content, so
      // FilterTLS sees more than the caller's slice. With 3 bytes of content and room for 2, want
      // is 3 and the overflow path is taken.
      size_t want = std::min(remaining_content_, std::max(p.size(), kBufferSize));
      if (p.size() >= want) {
        auto n = co_await reader_->Read(p.first(want));
        if (!n) co_return Fail(n.error());
        remaining_content_ -= *n;
        FilterTLS(p.first(*n));
        co_return *n;
      }
      // The caller's room is short of a whole read: the rest waits in an overflow buffer.
      auto overflow = buf::Buffer::New(want);
      auto n = co_await reader_->Read(overflow.FreeBytes().first(want));
      if (!n) co_return Fail(n.error());
      (void)overflow.Extend(*n);
      remaining_content_ -= *n;
      FilterTLS(overflow.Bytes());
      remaining_buffer_ = std::move(overflow);
      continue;
    }
    // Padding is skipped on the read after the content, so the caller gets its data without
    // waiting for the padding to arrive.
    if (remaining_padding_ > 0) {
      if (auto r = co_await SkipPadding(); !r) co_return Fail(r.error());
    }
    if (!read_process_.load(std::memory_order_acquire)) co_return co_await reader_->Read(p);
    switch (uint8_t command = read_last_command_.load(std::memory_order_acquire)) {
      // This is also the initial value, which makes the very first read start with a header.
      case CommandPaddingContinue:
        if (auto r = co_await ReadHeader(); !r) co_return Fail(r.error());
        continue;
      case CommandPaddingEnd:
        // reader_ stays on the VLESS stream; only the framing stops.
        read_process_.store(false, std::memory_order_release);
        continue;
      case CommandPaddingDirect:
        if (size_t n = DrainOuterLayer(p); n > 0) co_return n;
        continue;  // nothing was held: read netConn
      default:
        log::Debugln("XTLS Vision read unknown command: {}", command);
        co_return Failf("XTLS Vision read unknown command: {}", command);
    }
  }
}

netio::Task<Result<size_t>> Conn::Read(std::span<std::byte> p) {
  if (p.empty()) co_return size_t{0};
  // The leftover checks keep bytes still owed from the last frame ahead of new ones. After that
  // reads go to reader_, whichever connection it has become.
  if (!read_process_.load(std::memory_order_acquire) && remaining_buffer_.IsNull() && remaining_content_ == 0 &&
      remaining_padding_ == 0) {
    co_return co_await reader_->Read(p);
  }
  co_return co_await ReadFramed(p);
}

netio::Task<Result<void>> Conn::ReadBuffer(buf::Buffer& b) {
  if (!read_process_.load(std::memory_order_acquire) && remaining_buffer_.IsNull() && remaining_content_ == 0 &&
      remaining_padding_ == 0) {
    co_return co_await reader_->ReadBuffer(b);
  }
  // Without free room ReadFramed could deliver nothing, so this fails before touching the stream.
  if (b.FreeLen() == 0) co_return Fail(ErrShortBuffer());
  auto n = co_await ReadFramed(b.FreeBytes());
  if (!n) co_return Fail(n.error());
  co_return b.Extend(*n);
}

// ---- writing ----

netio::Task<Result<void>> Conn::WriteFramed(buf::Buffer b) {
  // An empty write sends a frame without content, which gets the user id out before there is data.
  // It does not pass through FilterTLS.
  if (b.IsEmpty()) {
    ApplyPadding(b, CommandPaddingContinue, write_once_user_, true);
    uuid_sent_.store(true, std::memory_order_release);
    co_return co_await writer_->WriteBuffer(std::move(b));
  }
  // The whole buffer is inspected before it is cut, so it counts as one packet and its own content
  // already affects the command chosen for its pieces.
  FilterTLS(b.Bytes());
  auto pieces = ReshapeBuffer(std::move(b), kHeaderLen, kRearHeadroom);
  for (auto& piece : pieces) {
    // Checked for each piece, because an earlier piece of the same buffer may have ended the
    // framing; the rest then go out bare.
    if (!write_filter_.load(std::memory_order_acquire)) {
      if (auto w = co_await writer_->WriteBuffer(std::move(piece)); !w) co_return Fail(w.error());
      continue;
    }
    auto t = Traffic();
    uint8_t command = CommandPaddingContinue;
    if (t.is_tls && IsApplicationData(piece.Bytes())) {
      // The suite decides: direct when detection allowed it, otherwise the framing ends and data
      // stays inside the outer layer.
      command = t.enable_xtls ? CommandPaddingDirect : CommandPaddingEnd;
      if (command == CommandPaddingDirect) write_direct_.store(true, std::memory_order_release);
      write_filter_.store(false, std::memory_order_release);
    } else if (!t.is_tls12_or_above && t.packets_to_filter <= 1) {
      // No TLS 1.2 or above was seen and the packets to inspect are running out, so framing ends.
      command = CommandPaddingEnd;
      write_filter_.store(false, std::memory_order_release);
    }
    ApplyPadding(piece, command, write_once_user_, t.is_tls);
    uuid_sent_.store(true, std::memory_order_release);
    if (auto w = co_await writer_->WriteBuffer(std::move(piece)); !w) co_return Fail(w.error());
    if (command == CommandPaddingDirect) {
      // Switched only after the frame is written: command 2 itself must travel through the outer
      // layer, where the peer is still reading.
      writer_ = net_conn_;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Result<void>{};
}

netio::Task<Result<void>> Conn::WriteBuffer(buf::Buffer b) {
  if (!write_filter_.load(std::memory_order_acquire)) co_return co_await writer_->WriteBuffer(std::move(b));
  co_return co_await WriteFramed(std::move(b));
}

netio::Task<Result<size_t>> Conn::Write(std::span<const std::byte> p) {
  if (!write_filter_.load(std::memory_order_acquire)) co_return co_await writer_->Write(p);
  // Leaves room in front and behind so the frame's header and padding can be added around the
  // copied payload.
  auto b = buf::Buffer::New(kHeaderLen + p.size() + kRearHeadroom);
  (void)b.Reserve(kHeaderLen);
  b.Write(p);
  if (auto w = co_await WriteFramed(std::move(b)); !w) co_return Fail(w.error());
  co_return p.size();
}

// ---- set-up ----

Result<std::shared_ptr<Conn>> NewConn(netio::ConnPtr conn, netio::ConnPtr net_conn, utils::UUID user) {
  // Walks down from net_conn through wrappers as long as their reader may be replaced. A layer
  // found deeper takes the place of an earlier one, and raw follows it.
  std::shared_ptr<netio::SecureLayer> layer;
  netio::ConnPtr raw = net_conn;
  constexpr int kMaxDepth = 64;  // wrapper chains are short; a cycle must not hang us
  netio::ConnPtr c = net_conn;
  for (int depth = 0; c && depth < kMaxDepth; ++depth) {
    if (auto* l = dynamic_cast<netio::SecureLayer*>(c.get())) {
      layer = std::shared_ptr<netio::SecureLayer>(c, l);  // keeps the connection alive
      raw = l->RawConn();
    } else if (auto e = std::dynamic_pointer_cast<vless::encryption::CommonConn>(c)) {
      layer = std::make_shared<EncryptionLayer>(std::move(e));
      raw = layer->RawConn();
    }
    if (!c->ReaderReplaceable()) break;
    c = c->Upstream();
  }
  if (!layer) {
    const auto& shown = *net_conn;
    log::Warnln("vision: not a valid supported TLS connection: {}", typeid(shown).name());
    return Fail(Error(R"(failed to use vision, maybe "tls" is not enable and "encryption" is empty)"));
  }
  if (!layer->HandshakeComplete()) {
    log::Warnln("vision: TLS connection not handshake complete: {}", layer->LayerKind());
  } else if (layer->TLSVersion() != 0 && layer->TLSVersion() != kTLS13) {
    // A settled version such as 0x0303 (TLS 1.2) ends here, while 0 passes as not TLS.
    return Fail(Error("XTLS Vision based on TLS 1.3 outer connection"));
  }
  return std::make_shared<Conn>(std::move(conn), std::move(raw), std::move(layer), user);
}

}  // namespace zelk::vision
