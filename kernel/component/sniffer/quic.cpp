/*
 * Finds the server name in a UDP flow by wrapping the flow's packet sender. Send passes each
 * datagram through readDatagram, which splits it into packets, decrypts the Initial ones and
 * copies their CRYPTO bytes by offset into one buffer. Once the start of that buffer holds a whole
 * ClientHello, the host is stored and sniffing ends. Success, failure, timeout and Close all end
 * in endSniffing, which wakes the callers of WaitSniff and DoSniff. DoSniff then applies the host,
 * if there is one, before it calls the wrapped sender.
 */
#include "kernel/component/sniffer/quic.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "kernel/common/context/context.h"
#include "kernel/common/pool/alloc.h"
#include "kernel/component/sniffer/crypto_bitmap.h"
#include "kernel/component/sniffer/errors.h"
#include "kernel/component/sniffer/quic_initial.h"
#include "kernel/component/sniffer/tls.h"

namespace zelk::sniffer {

namespace {

// Upper limit for the end offset of buffered handshake bytes, and so for the size of a hello,
// including its four-byte header.
constexpr int64_t kMaxCryptoData = 65536;
constexpr auto kSniffWait = std::chrono::seconds(3);

using Bytes = std::span<const std::byte>;

uint8_t ByteAt(Bytes d, size_t at) { return std::to_integer<uint8_t>(d[at]); }

// A variable-length integer (RFC 9000 section 16) at pos, which moves past it.
std::optional<uint64_t> ReadVarint(Bytes d, size_t& pos) {
  if (pos >= d.size()) return std::nullopt;
  // The top two bits of the first byte select 1, 2, 4 or 8 bytes, and the other six begin the
  // value. For 0x41 0x02 the length is 1 << 1 = 2 and the value is 0x01 << 8 | 0x02 = 258.
  const size_t len = size_t{1} << (ByteAt(d, pos) >> 6);
  if (d.size() - pos < len) return std::nullopt;
  uint64_t v = ByteAt(d, pos) & 0x3f;
  for (size_t i = 1; i < len; ++i) v = v << 8 | ByteAt(d, pos + i);
  pos += len;
  return v;
}

// Keys for one destination connection ID. The largest packet number starts at -1, so that the
// first number expected is 0.
struct InitialKey {
  std::vector<std::byte> destConnID;
  QuicLabels labels;
  int64_t largestPacketNumber = -1;
};

// A pooled scratch region for one packet, returned when the packet has been read.
struct Scratch {
  explicit Scratch(size_t n) : region(pool::Get(n)) {}
  ~Scratch() { (void)pool::Put(region); }
  // A copy would return the same region to the pool twice.
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  pool::Region region;
};

// Sniffs one UDP flow: every datagram is read (and always passed on unchanged) until the
// hello is found, a datagram shows the flow is not a client Initial flight, the wait of
// DoSniff runs out, or the flow closes.
class quicPacketSender final : public api::PacketSender, public api::sniffer::SniffWaiter {
 public:
  quicPacketSender(api::PacketSenderPtr sender, api::sniffer::ReplaceDomain replace)
      : replace_domain_(std::move(replace)), sender_(std::move(sender)) {
    std::tie(done_, raise_) = WithCancel(Context::Background());
  }
  // endSniffing leaves an empty Region behind, so a buffer it has already returned is not returned
  // again here.
  ~quicPacketSender() override { (void)pool::Put(buffer_); }

  // The datagram is read before the packet is moved on. A read error only ends sniffing; the
  // packet is still sent.
  void Send(api::PacketAdapterPtr packet) override {
    if (packet && !isClosed()) {
      if (auto r = readDatagram(packet->Data()); !r) endSniffing();
    }
    sender_->Send(std::move(packet));
  }

  netio::Task<void> WaitSniff() override {
    if (done_.Done()) co_return;
    // The timed context is a child of done_, so the wait ends with sniffing or after three
    // seconds, whichever comes first. If done_ is still open afterwards, the time ran out and
    // sniffing is ended here.
    auto [wait, cancel] = WithTimeout(done_, kSniffWait);
    co_await wait.Wait();
    if (!done_.Done()) endSniffing();
  }

  Result<void> DoSniff(api::Metadata& metadata) override {
    {
      std::unique_lock lock(wait_mu_);
      // The predicate covers the case where sniffing ended before this call. On timeout the lock
      // must be released first, because endSniffing takes wait_mu_ itself and would deadlock.
      if (!wait_cv_.wait_for(lock, kSniffWait, [this] { return raised_; })) {
        lock.unlock();
        endSniffing();
      }
    }
    std::string host;
    {
      std::shared_lock lock(lock_);
      // The host is copied so that replace_domain_ runs without lock_ held. It is empty after a
      // timeout or failure, and the metadata then stays as it was.
      host = result_;
    }
    if (!host.empty()) replace_domain_(metadata, host);
    return sender_->DoSniff(metadata);
  }

  void Close() override {
    sender_->Close();
    endSniffing();
  }

  void AddMapping(const api::Metadata& origin, const api::Metadata& metadata) override {
    sender_->AddMapping(origin, metadata);
  }
  netio::Task<void> Process(api::PacketConnPtr conn, api::WriteBackProxyPtr writeBack) override {
    return sender_->Process(std::move(conn), std::move(writeBack));
  }
  netio::Addr RestoreReadFrom(const netio::Addr& from) override { return sender_->RestoreReadFrom(from); }

 private:
  // A snapshot only: sniffing may end right after it. addCryptoData and assemble therefore check
  // closed_ again under their own lock.
  bool isClosed() {
    std::shared_lock lock(lock_);
    return closed_;
  }

  // Only the first call has an effect; later ones return at closed_. The buffer and its
  // bookkeeping are dropped, while result_ is kept for DoSniff.
  void endSniffing() {
    {
      std::unique_lock lock(lock_);
      if (closed_) return;
      closed_ = true;
      (void)pool::Put(std::exchange(buffer_, pool::Region{}));
      received_crypto_data_.Clear();
      contiguous_crypto_end_ = 0;
    }
    // Waiters are woken outside the lock: a waiter resumed in place may read the result.
    {
      // raised_ changes under wait_mu_ so that DoSniff cannot miss the wakeup between testing the
      // predicate and going to sleep.
      std::lock_guard lock(wait_mu_);
      raised_ = true;
    }
    wait_cv_.notify_all();
    raise_();
  }

  // Walks the packets packed into one datagram, then tries the hello once, so the order of CRYPTO
  // frames within the datagram does not matter.
  Result<void> readDatagram(Bytes payload) {
    size_t pos = 0;
    for (bool first = true; pos < payload.size(); first = false) {
      auto n = readPacket(payload.subspan(pos), first);
      if (!n) return Fail(n.error());
      // A zero size would loop forever, and one past the end would put the next subspan out of
      // range.
      if (*n == 0 || *n > payload.size() - pos) return Fail(ErrNotQUIC());
      pos += *n;
    }
    auto host = assemble();
    if (!host) return Fail(host.error());
    if (!host->empty()) {
      {
        // The result is stored before endSniffing, so whoever that wakes already finds it.
        std::unique_lock lock(lock_);
        result_ = std::move(*host);
      }
      endSniffing();
    }
    return {};
  }

  // One packet of a datagram; the number of bytes it takes.
  Result<size_t> readPacket(Bytes data, bool first) {
    if (data.empty()) return Fail(ErrNotQUIC());
    const uint8_t b0 = ByteAt(data, 0);
    if (!(b0 & 0x80)) {
      if (first) return Fail(ErrNotQUICInitial());
      return data.size();  // a short-header packet ends the datagram
    }
    if (!(b0 & 0x40)) return Fail(ErrNotQUICInitial());
    if (data.size() < 5) return Fail(ErrNotQUIC());
    const uint32_t version =
        static_cast<uint32_t>(ByteAt(data, 1)) << 24 | ByteAt(data, 2) << 16 | ByteAt(data, 3) << 8 | ByteAt(data, 4);
    const QuicVersion* row;
    {
      // The first version found in the table is kept for the whole flow. Later packets use the
      // same row, whatever their version field says.
      std::unique_lock lock(lock_);
      if (!structure_) structure_ = FindQuicVersion(version);
      row = structure_;
    }
    if (!row) return Fail(ErrNotQUIC());
    size_t pos = 5;
    if (pos >= data.size()) return Fail(ErrNotQUIC());
    const size_t dcidLen = ByteAt(data, pos++);
    // The Initial keys are derived from this ID, and an empty one is refused.
    if (dcidLen == 0 || data.size() - pos < dcidLen) return Fail(ErrNotQUIC());
    const Bytes dcid = data.subspan(pos, dcidLen);
    pos += dcidLen;
    if (pos >= data.size()) return Fail(ErrNotQUIC());
    const size_t scidLen = ByteAt(data, pos++);
    if (data.size() - pos < scidLen) return Fail(ErrNotQUIC());
    pos += scidLen;
    const uint8_t type = (b0 >> 4) & 3;
    // A Retry packet has no length field, so it takes the rest of the datagram.
    if (type == row->typeRetry) return data.size();
    // Only Initial packets carry a token ahead of the length.
    if (type == row->typeInitial) {
      auto token = ReadVarint(data, pos);
      if (!token || *token > data.size() - pos) return Fail(ErrNotQUIC());
      pos += *token;
    }
    auto length = ReadVarint(data, pos);
    if (!length || *length > data.size() - pos) return Fail(ErrNotQUIC());
    // pos now stands at the packet number, and the length counts from there. With pos 18 and
    // length 1182 the packet takes 1200 bytes. Other long-header types are skipped by this size,
    // unread.
    const size_t size = pos + *length;
    if (type != row->typeInitial) return size;

    Scratch scratch(size);
    auto opened = decrypt(data.first(size), pos, dcid, scratch.region.span());
    if (!opened) {
      // A packet that does not decrypt is stepped over and sniffing goes on; other errors end it.
      if (opened.error() == ErrQUICDecryption()) return size;
      return Fail(opened.error());
    }
    // The plaintext lies in scratch, so the frames must be read before this function returns.
    if (auto r = readFrames(opened->plaintext); !r) return Fail(r.error());
    return size;
  }

  Result<OpenedPacket> tryKey(InitialKey& key, Bytes packet, size_t pnOffset, std::span<std::byte> scratch) {
    auto opened = OpenInitial(key.labels, key.largestPacketNumber, packet, pnOffset, scratch);
    // The number moves only after a packet has opened, so a failed attempt cannot shift the window
    // used to decode later packet numbers.
    if (opened) key.largestPacketNumber = std::max(key.largestPacketNumber, opened->packetNumber);
    return opened;
  }

  // Needs structure_ to be set, which readPacket has checked. The lock is held throughout because
  // both the key list and its packet numbers may change.
  Result<OpenedPacket> decrypt(Bytes packet, size_t pnOffset, Bytes dcid, std::span<std::byte> scratch) {
    std::unique_lock lock(lock_);
    auto derive = [&](int64_t largest) -> std::optional<InitialKey> {
      auto labels = DeriveClientInitial(*structure_, dcid);
      if (!labels) return std::nullopt;
      return InitialKey{{dcid.begin(), dcid.end()}, *labels, largest};
    };
    if (initial_keys_.empty()) {
      auto key = derive(-1);
      if (!key) return Fail(ErrQUICDecryption());
      initial_keys_.push_back(std::move(*key));
    }
    bool sameID = false;
    int64_t largest = -1;
    std::optional<Error> last;
    for (auto& key : initial_keys_) {
      sameID = sameID || std::ranges::equal(key.destConnID, dcid);
      largest = std::max(largest, key.largestPacketNumber);
      auto opened = tryKey(key, packet, pnOffset, scratch);
      if (opened) return opened;
      last = opened.error();
    }
    // The same ID would derive the same keys again, so the failure stands. last is set here, since
    // sameID can only become true inside the loop.
    if (sameID) return Fail(*last);
    // A new connection ID continues from the highest packet number seen under any key.
    auto key = derive(largest);
    if (!key) return Fail(ErrQUICDecryption());
    auto opened = OpenInitial(key->labels, key->largestPacketNumber, packet, pnOffset, scratch);
    // The new key is stored only if it opened this packet, so a packet that fails cannot displace
    // a working key.
    if (!opened) return opened;
    key->largestPacketNumber = opened->packetNumber;
    // The first key, of the flow's first Initial, stays; a newer connection ID replaces the second.
    if (initial_keys_.size() == 1)
      initial_keys_.push_back(std::move(*key));
    else
      initial_keys_[1] = std::move(*key);
    return opened;
  }

  Result<void> readFrames(Bytes p) {
    size_t pos = 0;
    auto eof = [] { return Fail(ErrUnexpectedEOF()); };
    auto skipVarints = [&](int n) {
      for (int i = 0; i < n; ++i) {
        if (!ReadVarint(p, pos)) return false;
      }
      return true;
    };
    while (pos < p.size() && !isClosed()) {
      while (pos < p.size() && ByteAt(p, pos) == 0x00) ++pos;  // PADDING
      if (pos == p.size()) break;
      const uint8_t type = ByteAt(p, pos++);
      switch (type) {
        case 0x01:  // PING
          break;
        case 0x02:
        case 0x03: {  // ACK
          if (!skipVarints(2)) return eof();
          auto ranges = ReadVarint(p, pos);
          if (!ranges || !skipVarints(1)) return eof();
          // The count comes from the packet and may be huge, but each round consumes at least two
          // bytes or stops at the end of the payload.
          for (uint64_t i = 0; i < *ranges; ++i) {
            if (!skipVarints(2)) return eof();
          }
          // Type 0x03 adds three ECN counters after the ranges.
          if (type == 0x03 && !skipVarints(3)) return eof();
          break;
        }
        case 0x06: {  // CRYPTO
          auto offset = ReadVarint(p, pos);
          if (!offset) return eof();
          auto length = ReadVarint(p, pos);
          if (!length) return eof();
          if (*length > p.size() - pos) return eof();
          if (auto r = addCryptoData(*offset, p.subspan(pos, *length)); !r) return r;
          pos += *length;
          break;
        }
        case 0x1c: {  // CONNECTION_CLOSE
          if (!skipVarints(2)) return eof();
          auto reason = ReadVarint(p, pos);
          if (!reason || *reason > p.size() - pos) return eof();
          pos += *reason;
          break;
        }
        default:
          return Fail(ErrNotQUICInitial());
      }
    }
    return {};
  }

  Result<void> addCryptoData(uint64_t offset, Bytes data) {
    if (data.empty()) return {};
    // The offset is tested by itself first, so the sum cannot wrap. An offset of 65000 with 600
    // bytes would end at 65600 and is refused.
    if (offset > kMaxCryptoData || offset + data.size() > kMaxCryptoData) return Fail(ErrShortBuffer());
    std::unique_lock lock(lock_);
    if (closed_) return {};
    const size_t end = offset + data.size();
    // Growing keeps the old bytes at their offsets. Gaps are copied too, but their content counts
    // for nothing until the bitmap marks it as received.
    if (buffer_.cap < end) {
      pool::Region grown = pool::Get(end);
      if (buffer_.len > 0) std::memcpy(grown.data, buffer_.data, buffer_.len);
      (void)pool::Put(std::exchange(buffer_, grown));
    } else if (buffer_.len < end) {
      buffer_.len = end;
    }
    std::memcpy(buffer_.data + offset, data.data(), data.size());
    received_crypto_data_.SetRange(static_cast<int64_t>(offset), static_cast<int64_t>(end));
    // The contiguous end moves only when the new range covers it. If bytes 100 to 300 come first
    // it stays 0; when 0 to 100 arrive, the search starts at 0 and goes on to 300. The range must
    // already be marked for this to work.
    if (contiguous_crypto_end_ >= static_cast<int64_t>(offset) && contiguous_crypto_end_ < static_cast<int64_t>(end)) {
      contiguous_crypto_end_ =
          received_crypto_data_.FirstUnset(contiguous_crypto_end_, static_cast<int64_t>(buffer_.len));
    }
    return {};
  }

  // The host once the hello's bytes are contiguous; empty while they are not.
  Result<std::string> assemble() {
    // The lock is held during parsing because data points into buffer_; the host is copied out
    // before it is released.
    std::shared_lock lock(lock_);
    if (closed_ || contiguous_crypto_end_ == 0) return std::string();
    Bytes data(buffer_.data, static_cast<size_t>(contiguous_crypto_end_));
    // The handshake header is a type byte and a 24-bit length. Lengths 00 02 00 mean 512, so 516
    // bytes in all. Checking it early rejects a wrong type or an oversized hello without waiting
    // for the rest.
    if (data.size() >= 4) {
      if (ByteAt(data, 0) != 1) return Fail(ErrNotClientHello());
      const int64_t declared = int64_t{ByteAt(data, 1)} << 16 | ByteAt(data, 2) << 8 | ByteAt(data, 3);
      if (declared + 4 > kMaxCryptoData) return Fail(ErrShortBuffer());
    }
    HelloParse parsed = ParseClientHello(data);
    switch (parsed.kind) {
      case HelloParse::Kind::kHost:
        return std::string(parsed.host);
      case HelloParse::Kind::kNeed:
        // An empty string means "keep reading", which is pointless if the parser needs more than
        // the buffer may hold.
        if (parsed.need > kMaxCryptoData) return Fail(ErrShortBuffer());
        return std::string();
      default:
        return parsed.ToResult();
    }
  }

  // Guards the members from structure_ to closed_. wait_mu_ guards only raised_, and the two locks
  // are not held together.
  std::shared_mutex lock_;
  const QuicVersion* structure_ = nullptr;
  std::vector<InitialKey> initial_keys_;
  pool::Region buffer_;
  CryptoBitmap received_crypto_data_;
  int64_t contiguous_crypto_end_ = 0;
  std::string result_;
  bool closed_ = false;
  const api::sniffer::ReplaceDomain replace_domain_;
  const api::PacketSenderPtr sender_;
  // The one-shot end of sniffing, for awaiting tasks and for blocking callers of DoSniff.
  Context done_;
  CancelFunc raise_;
  std::mutex wait_mu_;
  std::condition_variable wait_cv_;
  bool raised_ = false;
};

}  // namespace

Result<std::string> QUICSniffer::SniffData(std::span<const std::byte>) const { return Fail(ErrUnsupportedSniffer()); }

// Each call builds a sender with its own keys, buffer and result, so one wrapper must serve one
// flow.
api::PacketSenderPtr QUICSniffer::WrapperSender(api::PacketSenderPtr sender,
                                                api::sniffer::ReplaceDomain replaceDomain) {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replaceDomain));
}

}  // namespace zelk::sniffer
